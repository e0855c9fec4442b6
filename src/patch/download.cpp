// Update, third phase: fetch each missing chunk once with a fixed pool of workers and write it
// to every staging region that needs it. The first error a worker gives up on stops the phase.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "release/codec.h"
#include "patch/feed.h"
#include "patch/update_run.h"

namespace et {
namespace {

constexpr int kAttempts = 3;
std::atomic<std::chrono::nanoseconds::rep> retryUnit{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

// A hand-off queue without buffer: put() returns only once a worker has taken the item (or the
// context is cancelled), so at most one chunk per worker is in flight.
class handOff {
 public:
  explicit handOff(const Context& ctx)
      : reg_(ctx.OnCancel([this] {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        })),
        ctx_(ctx) {}

  // False when the context was cancelled before a worker took the item.
  bool put(std::shared_ptr<pending> p) {
    std::unique_lock lock(mu_);
    slot_ = std::move(p);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || ctx_.Done(); });
    if (slot_) {
      slot_.reset();
      return false;
    }
    return true;
  }

  // The next item, or null once the queue is closed.
  std::shared_ptr<pending> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return nullptr;
    auto p = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return p;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<pending> slot_;
  bool closed_ = false;
  Context::Registration reg_;
  const Context& ctx_;
};

}  // namespace

std::chrono::nanoseconds retryPause(int attempt) { return attempt * std::chrono::nanoseconds(retryUnit.load()); }
#ifdef EMBERTIDE_TEST_HOOKS
void setRetryPauseUnitForTest(std::chrono::nanoseconds unit) { retryUnit = unit.count(); }
#endif

namespace {

Status fetchChunk(const Updater& u, const Context& ctx, const pending& p, fileSet& files) {
  Error last;
  for (int k = 0; k < kAttempts; ++k) {
    if (k > 0 && ctx.WaitFor(retryPause(k))) return Fail(ctx.Err());
    auto body = get(u, ctx, ChunkKey(p.chunk.Hash), p.chunk.Stored + 4096);
    Result<std::vector<uint8_t>> data = body ? DecodeChunk(*body, p.chunk) : Fail(body.error());
    if (data) {
      for (const chunkDest& d : p.dests)
        if (auto s = files.writeAt(d.file, *data, d.off); !s) return s;
      return {};
    }
    if (ctx.Done()) return Fail(ctx.Err());
    last = data.error();
  }
  return Fail(last);
}

}  // namespace

Status download(const Updater& u, const Context& ctx, const std::vector<std::shared_ptr<pending>>& order,
                progress& rep, fileSet& files) {
  Context child = ctx.Child();
  int workers = u.Workers < 1 ? kDefaultWorkers : u.Workers;

  Error first;
  std::once_flag firstOnce;
  {
    handOff queue(child);
    std::vector<std::jthread> pool;
    for (int i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        while (auto p = queue.take()) {
          if (auto s = fetchChunk(u, child, *p, files); !s) {
            std::call_once(firstOnce, [&] {
              first = s.error();
              child.Cancel();
            });
            return;
          }
          rep.add(p->chunk.Stored);
        }
      });
    }
    for (const auto& p : order)
      if (!queue.put(p)) break;
    queue.close();
    pool.clear();  // joins every worker
  }
  Error result = first ? first : child.Err();
  child.Cancel();
  if (result) return Fail(result);
  return {};
}

}  // namespace et
