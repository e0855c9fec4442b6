// Calls on whole paths: each takes a path as the user or the system gave it (absolute, or from
// the working folder) and follows symbolic links on the way, as the system does. Work that must
// never follow a link planted below a chosen root goes through Folder (folder.h) instead. Every
// call goes through the file-call seam it is handed (os/file_calls.h), the system's by default. Errors carry the system's text with the
// path, like "open /x/y: No such file or directory". Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/files/file.h"
#include "base/os/file_calls.h"
#include "base/os/path.h"

namespace et {

struct OsStat;
FileInfo InfoOf(const OsStat& st);

// Follows symbolic links.
Result<FileInfo> Stat(const std::string& path, FileCalls& calls = SystemFileCalls());
// Does not follow a final symbolic link; `symlink` tells whether the entry is one.
Result<FileInfo> Lstat(const std::string& path, bool* symlink, FileCalls& calls = SystemFileCalls());

// `path` made absolute with every symbolic link of its existing part resolved; a missing tail
// (a folder not made yet) is appended as it is, cleaned.
Result<std::string> ResolvedPath(const std::string& path, FileCalls& calls = SystemFileCalls());

// Creates `path` and its missing parents with permission bits 0755.
Status MkdirAll(const std::string& path, FileCalls& calls = SystemFileCalls());
// Renames, replacing an existing file at `to`.
Status Rename(const std::string& from, const std::string& to, FileCalls& calls = SystemFileCalls());
// Sets the permission bits of `path` exactly (0755 for a program), whatever the umask.
Status SetMode(const std::string& path, int mode, FileCalls& calls = SystemFileCalls());
// Removes a file or an empty folder.
Status Remove(const std::string& path, FileCalls& calls = SystemFileCalls());
// Removes a file or a folder with everything in it; a missing path is no error.
Status RemoveAll(const std::string& path, FileCalls& calls = SystemFileCalls());
// Fsyncs a folder so a rename inside it survives a power loss.
Status SyncDir(const std::string& path, FileCalls& calls = SystemFileCalls());
// Flushes everything written to the file system that holds `path` (content and renames).
Status SyncFileSystem(const std::string& path, FileCalls& calls = SystemFileCalls());

Result<std::vector<uint8_t>> ReadFile(const std::string& path, FileCalls& calls = SystemFileCalls());
Result<std::string> ReadFileText(const std::string& path, FileCalls& calls = SystemFileCalls());

// Replaces the content of `path` atomically: creates its folder (0755), then writes through
// Folder::WriteAtomic in it: `data` under a temporary name beside `path` that no other writer
// uses (0644, created exclusively, never through a link), flushed, renamed over `path`, and the
// folder flushed. A reader sees the old content or the new, never a mixture. On
// failure the temporary file is removed and `path` keeps its old content; the error is the file
// system's own. Safe for concurrent use; two writers of one path leave one content whole.
Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, AtomicWriteOptions options = {}, FileCalls& calls = SystemFileCalls());
inline Status WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions options = {},
                              FileCalls& calls = SystemFileCalls()) {
  return WriteFileAtomic(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), options, calls);
}

// A name beside `path` that no other process or thread picks: `path` followed by ".tmp-", a
// random token of this process and a counter.
std::string TemporaryNameFor(const std::string& path);

// Names of the entries of a folder, without "." and "..", in no particular order.
Result<std::vector<std::string>> ListDir(const std::string& path, FileCalls& calls = SystemFileCalls());

}  // namespace et
