#include "base/os/process.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace et {
namespace {

// The context Ctrl+C cancels; the handler runs on a thread of the system's.
Context* interrupted = nullptr;
std::atomic<int> interrupts{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // A second interrupt ends the process at once, like the second signal on Linux.
      if (interrupts.fetch_add(1) > 0) std::_Exit(130);
      interrupted->Cancel();
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

// Windows has no signals to block: a console's Ctrl+C reaches only the handler below, on a
// thread of its own.
void BlockInterrupts() {}

void CancelOnInterrupt(const Context& ctx) {
  interrupted = new Context(ctx);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

}  // namespace et
