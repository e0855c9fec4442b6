// Linked into the launcher's executables on Linux only (an ELF pre-initialisation entry).
#include <string_view>

#include "base/os/process.h"

namespace {

// Headless, SIGINT and SIGTERM must reach only the thread that waits for them (CancelOnInterrupt).
// The window's libraries start threads while they load, before main, and those would take the
// signals and end the process: this entry of the pre-initialisation array runs before any
// library's initialisers, so every thread starts with the signals blocked.
void blockInterruptsWhenHeadless(int argc, char** argv, char**) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless" || a == "-headless") et::BlockInterrupts();
  }
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockInterruptsEarly)(int, char**, char**) =
    blockInterruptsWhenHeadless;

}  // namespace
