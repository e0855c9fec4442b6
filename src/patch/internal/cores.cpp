/*
 * Threads share one atomic counter and claim indexes from it until none is left.
 */
#include "patch/internal/cores.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/os/system.h"

namespace et::patch {

void forEachOnCores(size_t count, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  size_t threads = std::min<size_t>(count, static_cast<size_t>(std::clamp(UsableProcessors(), 1, 4)));
  // Declared after next and worker, so its destructor joins the threads before what they reference
  // is destroyed.
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
}

std::vector<size_t> largestFirst(size_t count, const std::function<int64_t(size_t)>& sizeOf) {
  std::vector<std::pair<int64_t, size_t>> keyed(count);
  // Negated sizes sort largest first, ties by index: sizes 5, 9, 5 give the order 1, 0, 2.
  for (size_t i = 0; i < count; ++i) keyed[i] = {-sizeOf(i), i};
  std::ranges::sort(keyed);
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = keyed[i].second;
  return order;
}

}  // namespace et::patch
