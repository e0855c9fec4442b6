#include "patch/internal/cores.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/system.h"

namespace et::patch {

void forEachOnCores(size_t count, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  size_t threads = std::min<size_t>(count, static_cast<size_t>(std::clamp(UsableProcessors(), 1, 4)));
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
}

}  // namespace et::patch
