// The download workers of one update. The assembly starts them as soon as it knows which chunks
// no local file holds, so that fetching runs beside the local copying; the download step waits
// for them. Bytes counted while the assembly still reports its own progress are held back and
// reported when the download's stage begins.
//
// Threads: construction, reportTo() and finish() on the update's thread; the fetch function and
// count() run on the workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/core/mutex.h"
#include "patch/internal/progress_reporter.h"

namespace et::patch {

struct PendingChunk;

class FetchPool {
 public:
  // Fetches one chunk and counts its bytes through the pool.
  using Fetch = std::function<Status(const Context&, const PendingChunk&, FetchPool&)>;

  // Starts `workers` threads that take the chunks of `list` in order, one at a time each, and
  // call `fetch` on them; the first failure cancels the rest. With an empty list no thread starts. `list` must not change until
  // finish() returned.
  FetchPool(const Context& parent, int workers, const std::vector<std::shared_ptr<PendingChunk>>& list,
            ProgressReporter& progress, Fetch fetch);
  // Cancels what is still running and waits for the workers.
  ~FetchPool();
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Progress of the fetched bytes; held back until reportTo() was called.
  void count(int64_t n) ET_EXCLUDES(mu_);
  // Bytes to add to the download's total (work found on the way); held back the same way.
  void extend(int64_t n) ET_EXCLUDES(mu_);
  // From now on count() and extend() report at once; what was held back is reported now.
  void reportTo() ET_EXCLUDES(mu_);
  // Waits for every worker; the first error a worker gave up on, or the cancellation.
  Status finish() ET_EXCLUDES(mu_);

 private:
  Context ctx_;
  const std::vector<std::shared_ptr<PendingChunk>>& list_;
  ProgressReporter& progress_;
  Fetch fetch_;
  std::atomic<size_t> next_{0};
  Mutex mu_;
  Error first_ ET_GUARDED_BY(mu_);
  bool live_ ET_GUARDED_BY(mu_) = false;
  int64_t held_ ET_GUARDED_BY(mu_) = 0;
  int64_t heldTotal_ ET_GUARDED_BY(mu_) = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace et::patch
