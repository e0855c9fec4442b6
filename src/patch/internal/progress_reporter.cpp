// Reports of one update, thinned to one every 100 ms.
#include "patch/internal/progress_reporter.h"

namespace et::patch {

ProgressReporter::ProgressReporter(std::function<void(const Progress&)> fn, Clock clock) : fn_(std::move(fn)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ProgressReporter::stage(Stage name, int64_t total) {
  {
    MutexLock lock(mu_);
    cur_ = Progress{name, 0, total};
    // With last_ empty the next add() reports at once, so the new stage shows even if the previous
    // report is only a few milliseconds old.
    last_.reset();
  }
  add(0);
}

void ProgressReporter::add(int64_t n) {
  if (!fn_) return;
  Progress snap;
  bool report = false;
  {
    MutexLock lock(mu_);
    cur_.Done += n;
    auto now = clock_();
    // After a report at 0 ms, adds at 40 and 99 ms are counted silently and the one at 100 ms
    // carries their sum. Once Done has reached Total, every further add reports.
    report = !last_ || now - *last_ >= std::chrono::milliseconds(100) || cur_.Done >= cur_.Total;
    snap = cur_;
    if (report) last_ = now;
  }
  // Only the copy is used here, so fn_ may itself call current() or extend() without waiting on
  // mu_.
  if (report) fn_(snap);
}

void ProgressReporter::extend(int64_t n) {
  MutexLock lock(mu_);
  cur_.Total += n;
}

void ProgressReporter::flush() {
  if (!fn_) return;
  Progress snap;
  {
    MutexLock lock(mu_);
    snap = cur_;
  }
  fn_(snap);
}

Progress ProgressReporter::current() {
  MutexLock lock(mu_);
  return cur_;
}

}  // namespace et::patch
