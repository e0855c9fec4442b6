// Files that must not exist yet (key files are never overwritten), and telling a missing path
// from one that cannot be read; through the file calls handed in, the system's by default.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/core/error.h"
#include "base/os/file_calls.h"

namespace et {

// Creates `path` holding `data`, flushed to disk. Fails, changing nothing, when anything (even a
// dangling symbolic link) is already there. `owner_only` gives permission bits 0600 from the
// start instead of 0644, so the content is never readable by others. A failed write removes
// the half-written file.
Status CreateNewFile(const std::string& path, std::span<const uint8_t> data, bool owner_only, FileCalls& calls = SystemFileCalls());
// The same with the exact permission bits `mode` (0755 for a program).
Status CreateNewFileWithMode(const std::string& path, std::span<const uint8_t> data, int mode, FileCalls& calls = SystemFileCalls());

// Makes `to` a second name (a hard link) of the file `from`; links are not followed. Fails when
// anything is at `to` or the file system cannot link.
Status HardLink(const std::string& from, const std::string& to, FileCalls& calls = SystemFileCalls());

// True when something (a dangling symbolic link included) is at `path`, false when nothing is;
// an error when that cannot be told (a folder on the way that cannot be searched).
Result<bool> PathExists(const std::string& path, FileCalls& calls = SystemFileCalls());

}  // namespace et
