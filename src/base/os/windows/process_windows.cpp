#include "base/os/process.h"

#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/os/windows/wide.h"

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

// The C runtime's argv went through the ANSI code page; the system's own split of the UTF-16
// command line (the rules WindowsCommandLine writes for) keeps every character.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(NarrowUtf16(wide[i]));
  ::LocalFree(wide);
  return out;
}

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

}  // namespace et
