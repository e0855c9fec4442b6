/*
 * Turns SIGINT and SIGTERM into a cancelled Context. Both are blocked in the calling thread and in
 * those it starts later, so CancelOnInterrupt must run before other threads start; its own thread
 * then collects the signals with sigwait.
 */
#include "base/os/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace et {

namespace {

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockInterrupts() {
  sigset_t set = interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void CancelOnInterrupt(const Context& ctx) {
  BlockInterrupts();
  sigset_t set = interrupts();
  std::thread([ctx, set] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
    sigwait(&set, &sig);
    // A second signal exits at once, without destructors or exit handlers: SIGINT, which is 2,
    // gives 130.
    std::_Exit(128 + sig);
  }).detach();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace et
