// Starting other programs without waiting for them. Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/core/error.h"

namespace et {

struct SpawnOptions {
  // Working folder of the new process; empty inherits this process's.
  std::string Dir;
  // Connects the three standard streams to the null device; otherwise they are inherited.
  bool NullStreams = true;
  // Looks `program` up along PATH when it has no "/" (Windows: no "/" or "\", and ".exe" may be
  // left out); otherwise it is used as given.
  bool FindInPath = false;
};

// Starts `program` with `args` (the arguments after the program name, each passed as one
// argument, unchanged) and the inherited environment. The program receives the three standard
// streams and no other descriptor, an empty signal mask and every signal's default action. Returns once the process runs, or with the
// system's error when it could not be started (missing file, no permission, not an executable).
// The process is reaped in the background; nothing else of it is kept.
Status Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {});

// Opens `folder` in the desktop's file manager ("xdg-open" on Linux, "explorer" on Windows)
// without waiting for it; an error only when the file manager could not be started.
Status OpenInFileManager(const std::string& folder);

}  // namespace et
