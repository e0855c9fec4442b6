// The progress reporter of one update: counts bytes per stage and passes reports to a callback
// at most once every 100 ms, except stage starts and reports that reach the stage's total.
// add() may be called from many threads; the callback always runs outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/core/mutex.h"
#include "patch/updater.h"

namespace et::patch {

class ProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressReporter(std::function<void(const Progress&)> fn, Clock clock = nullptr);

  void stage(Stage name, int64_t total);
  void add(int64_t n);
  // Adds `n` to the current stage's total: work found on the way (a chunk fetched whole after
  // its delta failed).
  void extend(int64_t n);
  void flush();
  Progress current();

 private:
  Mutex mu_;
  const std::function<void(const Progress&)> fn_;
  Clock clock_;
  Progress cur_ ET_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> last_ ET_GUARDED_BY(mu_);
};

}  // namespace et::patch
