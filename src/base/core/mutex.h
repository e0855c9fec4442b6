// A mutex and its scoped lock that state their rules to Clang's thread-safety analysis
// (-Wthread-safety): a field marked ET_GUARDED_BY(mu_) may only be touched with mu_ held, a
// function marked ET_REQUIRES(mu_) only called with it held. GCC ignores the marks; the test
// command builds the sources once with Clang to check them.
//
// Threads: a Mutex is shared by the threads it serialises; a MutexLock belongs to the thread
// that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ET_THREAD_ANNOTATION(x)
#endif

#define ET_CAPABILITY(x) ET_THREAD_ANNOTATION(capability(x))
#define ET_SCOPED_CAPABILITY ET_THREAD_ANNOTATION(scoped_lockable)
#define ET_GUARDED_BY(x) ET_THREAD_ANNOTATION(guarded_by(x))
#define ET_PT_GUARDED_BY(x) ET_THREAD_ANNOTATION(pt_guarded_by(x))
#define ET_ACQUIRED_BEFORE(...) ET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ET_ACQUIRED_AFTER(...) ET_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ET_REQUIRES(...) ET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ET_EXCLUDES(...) ET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ET_ACQUIRE(...) ET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ET_RELEASE(...) ET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ET_ASSERT_HELD(...) ET_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#define ET_NO_THREAD_SAFETY_ANALYSIS ET_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace et {

class ET_CAPABILITY("mutex") Mutex {
 public:
  void lock() ET_ACQUIRE() { m_.lock(); }
  void unlock() ET_RELEASE() { m_.unlock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it: inside a
  // condition's predicate, which runs under the waiting lock.
  void assertHeld() const ET_ASSERT_HELD() {}

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex for its scope; can let go early and take it again, and waits on a condition
// variable with the mutex released meanwhile.
class ET_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ET_ACQUIRE(m) : lk_(m.m_) {}
  ~MutexLock() ET_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() ET_RELEASE() { lk_.unlock(); }
  void lock() ET_ACQUIRE() { lk_.lock(); }

  // One wait; wake-ups may be spurious, so callers loop on their condition.
  void wait(std::condition_variable& cv) { cv.wait(lk_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lk_, t);
  }
  template <class Rep, class Period>
  std::cv_status waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lk_, d);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace et
