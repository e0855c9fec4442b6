// Runs one job per index on a few threads, the caller's among them, and returns once all have
// ended. The jobs share nothing through this helper: each writes its own result slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace et {

// The number of threads ParallelFor uses for `count` jobs when allowed `threads`.
inline size_t ParallelThreads(size_t count, int threads) {
  return std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, std::max<size_t>(count, 1));
}

// Calls job(worker, i) for every i below `count` on ParallelThreads(count, threads) threads;
// `worker` numbers the thread from 0, so a job may use per-thread state. A job returns false to
// stop the others from taking new indices.
template <class Job>
void ParallelFor(size_t count, int threads, Job&& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto worker = [&](size_t w) {
    for (size_t i; !stopped && (i = next.fetch_add(1)) < count;)
      if (!job(w, i)) stopped = true;
  };
  const size_t n = ParallelThreads(count, threads);
  std::vector<std::thread> pool;
  for (size_t w = 1; w < n; ++w) pool.emplace_back(worker, w);
  worker(0);
  for (auto& t : pool) t.join();
}

}  // namespace et
