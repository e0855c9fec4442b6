// Runs a piece of a test in a child process of its own, to read what it cost: the child's peak
// resident memory, as the system accounts it. The child starts as a copy of the test process
// (the memory it holds at that moment counts in the peak too), so compare peaks of runs forked
// from the same test. Servers of the test keep running in the parent and answer the child.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace et::support {

struct ChildRun {
  bool Ok = false;     // the function returned true
  int64_t Peak = 0;    // bytes
};

// Runs `fn` in a forked child; nothing on systems without fork.
inline std::optional<ChildRun> RunInChild(const std::function<bool()>& fn) {
#ifdef _WIN32
  (void)fn;
  return std::nullopt;
#else
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  return ChildRun{WIFEXITED(status) && WEXITSTATUS(status) == 0, static_cast<int64_t>(usage.ru_maxrss) * 1024};
#endif
}

}  // namespace et::support
