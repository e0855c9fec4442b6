// What the running system tells about itself: the wall clock, environment variables, the
// processors this process may use, its own executable and fresh random numbers. Kept apart from
// the file layer so that code needing one of these does not pull in files. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace et {

// Wall-clock time in nanoseconds since the Unix epoch.
int64_t WallClockNanos();

// An environment variable; empty when unset.
std::string GetEnv(const char* name);
// The user's configuration folder (XDG_CONFIG_HOME, else $HOME/.config), when known.
std::optional<std::string> UserConfigDir();

// The running executable's path, when it can be determined.
std::optional<std::string> ExecutablePath();

// Whether the system refuses to replace or delete the file of a running program (Windows),
// which can only be renamed aside; Linux replaces it like any other file.
bool RunningProgramFilesAreLocked();

// Logical processors this process may run on; at least 1.
int UsableProcessors();

// Has the memory allocator keep one arena per usable processor instead of its default of eight:
// otherwise each download worker and hashing thread takes an arena of its own, and what one
// frees the others never reuse, which with a game of many files raises the peak by tens of MB.
// No more threads run at once than there are processors, so they seldom wait for an arena.
// Call first thing in main, before any thread starts; a MALLOC_ARENA_MAX in the environment wins.
void LimitAllocatorArenas();

// 64 bits from the system's random source, for names that must not collide between processes
// (not for keys).
uint64_t RandomU64();

}  // namespace et
