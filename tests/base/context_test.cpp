/*
 * Checks the cancellation tree built from Context::Background, Child and WithTimeout. A cancel or
 * a passed deadline marks a context done, stores its error and travels down to descendants, never
 * up. Copies of a Context share one state, so a thread can cancel through its own copy. Callbacks
 * from OnCancel live as long as their Registration, and much of the file pins down what happens
 * when the two end at the same time.
 */
#include "base/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace et {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildrenAreCancelledWithTheirParent) {
  Context root = Context::Background();
  Context child = root.Child();
  Context grandchild = child.Child();
  Context sibling = root.Child();

  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Err());
  // Cancelled first, while the rest of the tree is live, to show that neither the parent nor
  // another child is affected.
  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(root.Done()) << "a child's cancel does not reach its parent";
  EXPECT_FALSE(child.Done());

  root.Cancel();
  for (const Context* c : {&root, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(c->Err(), ErrCanceled);
  }
}

TEST(Context, ChildOfACancelledParentIsBornCancelledWithItsError) {
  Context expired = Context::Background().WithTimeout(0ns);
  ASSERT_TRUE(expired.Done()) << "a time-out already past is done at once";
  EXPECT_EQ(expired.Err(), ErrDeadlineExceeded);
  Context child = expired.Child();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);

  Context cancelled = Context::Background();
  cancelled.Cancel();
  EXPECT_EQ(cancelled.Child().Err(), ErrCanceled);
  // The parent's error wins here: the new context is done at once with ErrCanceled and its hour
  // never counts.
  EXPECT_EQ(cancelled.WithTimeout(1h).Err(), ErrCanceled);
}

TEST(Context, DeadlineCancelsWithItsOwnError) {
  Context root = Context::Background();
  // Far enough off that a loaded machine cannot reach it before the first check.
  Context timed = root.WithTimeout(2s);
  Context below = timed.Child();
  EXPECT_FALSE(timed.Done());
  // Waiting on the child shows that the parent's deadline wakes waiters further down. The 60 s is
  // just an upper bound, since the wait ends after about 2 s.
  ASSERT_TRUE(below.WaitFor(60s));
  EXPECT_EQ(timed.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(below.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(root.Done());

  Error wrapped = Wrapf(timed.Err(), "GET x : {}", timed.Err().message());
  EXPECT_TRUE(IsCancellation(wrapped));
  EXPECT_TRUE(IsCancellation(Wrapf(ErrCanceled, "x")));
  // IsCancellation looks for the sentinel errors in the wrap chain, so a new error with a similar
  // text does not count.
  EXPECT_FALSE(IsCancellation(Error::New("context canceled")));
}

// Linux lists one entry per thread of the process in this folder, so the number of entries is the
// thread count.
int ThreadsOfThisProcess() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

TEST(Context, DeadlinesShareOneTimerAndTheEarliestFiresFirst) {
  Context root = Context::Background();
  Context warm = root.WithTimeout(1h);  // the timer exists from here on
  // Counted after the first deadline, because the shared timer may start its thread then. A count
  // taken earlier could differ by one without any fault in the sharing.
  int threads = ThreadsOfThisProcess();
  std::vector<Context> later;
  for (int i = 0; i < 200; ++i) later.push_back(root.WithTimeout(1h + std::chrono::milliseconds(i)));
  EXPECT_EQ(ThreadsOfThisProcess(), threads);

  // Added last, due first: it must not wait behind the others.
  Context soon = root.WithTimeout(30ms);
  ASSERT_TRUE(soon.WaitFor(5s));
  EXPECT_EQ(soon.Err(), ErrDeadlineExceeded);
  for (const Context& c : later) EXPECT_FALSE(c.Done());
  root.Cancel();
  for (const Context& c : later) EXPECT_EQ(c.Err(), ErrCanceled);
}

TEST(Context, FirstCancellationWins) {
  Context cancelled = Context::Background().WithTimeout(std::chrono::hours(1));
  cancelled.Cancel();
  EXPECT_EQ(cancelled.Err(), ErrCanceled);

  Context expired = Context::Background().WithTimeout(1ms);
  expired.Wait();
  expired.Cancel();
  EXPECT_EQ(expired.Err(), ErrDeadlineExceeded);

  Context parent = Context::Background();
  // Adding the largest nanosecond count to the present time would overflow a signed 64-bit value
  // and could land in the past, so the deadline has to be limited.
  Context longer = parent.WithTimeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(longer.WaitFor(20ms)) << "a huge time-out must not overflow into an expired one";
  parent.Cancel();
  EXPECT_EQ(longer.Err(), ErrCanceled);
}

TEST(Context, WaitForTimesOutWhileNotDone) {
  Context c = Context::Background();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.WaitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // The lambda holds a copy of the context, and cancelling that copy must wake the Wait on the
  // original.
  std::thread t([c] { c.Cancel(); });
  c.Wait();
  t.join();
  EXPECT_TRUE(c.WaitFor(0ns));
}

TEST(Context, OnCancelRunsOnceAndAtOnceWhenAlreadyDone) {
  Context c = Context::Background();
  int runs = 0;
  // The registration has to be kept in a variable: a discarded one would be destroyed at once and
  // take the callback with it.
  auto reg = c.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(runs, 1);

  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto late = c.OnCancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 2) << "runs before OnCancel returns";
  EXPECT_EQ(ran_on, caller);
}

TEST(Context, OnCancelRunsOnceUnderConcurrentCancels) {
  Context c = Context::Background();
  std::atomic<int> runs = 0;
  auto reg = c.OnCancel([&] { ++runs; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([c] { c.Cancel(); });
  for (auto& t : threads) t.join();
  // Read after the joins, so every Cancel has returned and a second run would already have been
  // counted.
  EXPECT_EQ(runs, 1);
}

TEST(Context, DestroyedRegistrationNeverRuns) {
  Context c = Context::Background();
  int runs = 0;
  {
    auto reg = c.OnCancel([&] { ++runs; });
  }
  Context::Registration moved_from = c.OnCancel([&] { ++runs; });
  // The move hands the callback over to holder, so the empty moved_from has nothing left to end
  // when it is destroyed.
  Context::Registration holder = std::move(moved_from);
  holder = Context::Registration();  // assigning over a live registration ends it
  c.Cancel();
  EXPECT_EQ(runs, 0);
}

TEST(Context, RegistrationDestructorWaitsForARunningCallback) {
  Context c = Context::Background();
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  // Held through a pointer so that reset() can run the destructor at a chosen moment, while the
  // callback sleeps on the other thread.
  auto reg = std::make_unique<Context::Registration>(c.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread canceller([c] { c.Cancel(); });
  while (!started) std::this_thread::yield();
  // The callback writes to locals of this test. If the destructor did not wait, a callback could
  // outlive what it refers to.
  reg.reset();
  EXPECT_TRUE(finished) << "the destructor returned while its callback was still running";
  canceller.join();
}

TEST(Context, CallbackMayEndItsOwnRegistration) {
  Context c = Context::Background();
  // Declared before the callback is registered, since the lambda refers to this variable and
  // replaces it from inside.
  Context::Registration reg;
  int runs = 0;
  reg = c.OnCancel([&] {
    ++runs;
    reg = Context::Registration();  // same thread: must not wait for itself
  });
  c.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, AbandonedChildrenDoNotKeepCallbacks) {
  // A child dropped before its parent is cancelled must not be touched by that cancel.
  Context root = Context::Background();
  for (int i = 0; i < 100; ++i) {
    Context child = root.Child();
    // Both contexts die at the end of the round, the timed one with its hour still to run, so the
    // parent and the timer must cope with entries that have gone.
    Context timed = child.WithTimeout(1h);
  }
  root.Cancel();
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace et
