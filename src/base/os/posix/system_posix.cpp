/*
 * Answers questions about the process and its machine: time, environment, own path, processors and
 * random numbers. GetEnv serves UserConfigDir and LimitAllocatorArenas, which also takes its limit
 * from UsableProcessors, and RandomU64 falls back on WallClockNanos.
 */
#include "base/os/system.h"

#include <malloc.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace et {

int64_t WallClockNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty look the same to callers.
  return v ? std::string(v) : std::string();
}

std::optional<std::string> UserConfigDir() {
  if (auto x = GetEnv("XDG_CONFIG_HOME"); !x.empty()) return x;
  if (auto h = GetEnv("HOME"); !h.empty()) return h + "/.config";
  return std::nullopt;
}

std::optional<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

bool RunningProgramFilesAreLocked() { return false; }

int UsableProcessors() {
  cpu_set_t set;
  // The affinity mask comes first: a process confined to 2 of 16 processors gets 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void LimitAllocatorArenas() {
#ifdef __GLIBC__
  // A limit already set in the environment wins.
  if (GetEnv("MALLOC_ARENA_MAX").empty()) (void)::mallopt(M_ARENA_MAX, UsableProcessors());
#endif
}

uint64_t RandomU64() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // Without the random source, time and process keep names apart well enough.
  return static_cast<uint64_t>(WallClockNanos()) ^ (static_cast<uint64_t>(::getpid()) << 40);
}

}  // namespace et
