// Replacing the launcher's own executable so that its path always holds a complete build on disk,
// whatever moment the process is killed or the power goes. Call from any thread, one at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/core/error.h"
#include "base/os/file_calls.h"

namespace et {

// Writes `build` as "<exe>.new" (created exclusively, never through a link, flushed, mode 0755),
// makes "<exe>.old" a second name of the current executable (a copy where the file system cannot
// link), then renames ".new" over `exe` and flushes the folder. Until that rename `exe` is the
// previous build, afterwards the new one. A stale ".new" or ".old" is removed first (a link
// itself, never its target). On an error `exe` is unchanged and ".new" is gone.
// Where a running program's file cannot be replaced (Windows), `exe` is renamed to ".old" and
// ".new" to `exe` right after: the path lacks a build only between those two renames.
// Every file call goes through `files`.
Status SwapExecutable(const std::string& exe, std::span<const uint8_t> build, FileCalls& files);

}  // namespace et
