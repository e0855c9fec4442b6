#include "base/core/work_queue.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace et {
namespace {

using namespace std::chrono_literals;

TEST(WorkQueue, ItemsComeOutInOrderAndCloseLetsConsumersDrain) {
  WorkQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  // Full: the third push waits for a pop.
  auto third = std::async(std::launch::async, [&] { return q.Push(3); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(third.get());
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// A producer blocked on a full queue and a consumer waiting on an empty one both come back when
// the context is cancelled, and nothing queued is handed out afterwards.
TEST(WorkQueue, CancellingItsContextAbandonsIt) {
  Context ctx = Context::Background().Child();
  WorkQueue<int> full(1, ctx);
  ASSERT_TRUE(full.Push(1));
  auto blocked = std::async(std::launch::async, [&] { return full.Push(2); });
  WorkQueue<int> empty(1, ctx);
  auto waiting = std::async(std::launch::async, [&] { return empty.Pop(); });
  std::this_thread::sleep_for(20ms);
  ctx.Cancel();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(full.Pop(), std::nullopt);

  // A context cancelled before the queue is made: the queue is born abandoned.
  WorkQueue<int> late(1, ctx);
  EXPECT_FALSE(late.Push(1));
}

}  // namespace
}  // namespace et
