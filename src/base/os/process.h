// Process-level services of the operating system: signals and the terminal.
#pragma once

#include <string>
#include <vector>

#include "base/core/context.h"

namespace et {

// Cancels `ctx` when the process receives SIGINT or SIGTERM. Call it from main() before any
// other thread starts, so that every thread inherits the blocked signals; a background thread
// then waits for them. A second signal ends the process at once.
void CancelOnInterrupt(const Context& ctx);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later.
// Async-signal-safe and needs nothing initialised: a program may call it from its
// pre-initialisation array, before any library's initialisers start threads of their own.
void BlockInterrupts();

// The arguments after the program name, in UTF-8. On Windows they are read from the process's
// UTF-16 command line (`argv` is in the system's code page there and can lose characters).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// True when standard error is a terminal (progress bars are drawn only there).
bool StderrIsTerminal();

}  // namespace et
