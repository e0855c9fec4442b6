/*
 * Workers claim chunks from one shared counter until the list ends, a fetch fails or the context
 * is cancelled. Their byte counts are held under the mutex until reportTo() makes reporting live.
 * finish() joins the workers before it reads the outcome.
 */
#include "patch/internal/fetch_pool.h"

#include <algorithm>
#include <utility>

#include "patch/internal/update_run.h"

namespace et::patch {

FetchPool::FetchPool(const Context& parent, int workers, const std::vector<std::shared_ptr<PendingChunk>>& list,
                     ProgressReporter& progress, Fetch fetch)
    : ctx_(parent.Child()), list_(list), progress_(progress), fetch_(std::move(fetch)) {
  const size_t n = std::min(static_cast<size_t>(std::max(workers, 1)), list.size());
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      while (!ctx_.Done()) {
        const size_t k = next_.fetch_add(1);
        if (k >= list_.size()) return;
        if (auto s = fetch_(ctx_, *list_[k], *this); !s) {
          {
            MutexLock lock(mu_);
            // Recorded before the cancellation below, so errors it provokes in other workers
            // cannot replace the cause.
            if (!first_) first_ = s.error();
          }
          ctx_.Cancel();
          return;
        }
      }
    });
  }
}

FetchPool::~FetchPool() {
  ctx_.Cancel();
  workers_.clear();
}

void FetchPool::count(int64_t n) {
  {
    MutexLock lock(mu_);
    if (!live_) {
      held_ += n;
      return;
    }
  }
  progress_.add(n);
}

void FetchPool::extend(int64_t n) {
  {
    MutexLock lock(mu_);
    if (!live_) {
      heldTotal_ += n;
      return;
    }
  }
  progress_.extend(n);
}

void FetchPool::reportTo() {
  int64_t held = 0, heldTotal = 0;
  {
    MutexLock lock(mu_);
    // Set under the lock that empties held_, so a concurrent count is either held or reported
    // directly, never both.
    live_ = true;
    held = std::exchange(held_, 0);
    heldTotal = std::exchange(heldTotal_, 0);
  }
  if (heldTotal > 0) progress_.extend(heldTotal);
  if (held > 0) progress_.add(held);
}

Status FetchPool::finish() {
  workers_.clear();  // joins
  Error e;
  {
    MutexLock lock(mu_);
    e = first_;
  }
  // Read before Cancel(), which would make a complete run look cancelled.
  if (!e) e = ctx_.Err();
  ctx_.Cancel();
  if (e) return Fail(e);
  return {};
}

}  // namespace et::patch
