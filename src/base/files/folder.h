// A folder opened once, inside which every operation works relative to the folder's own
// descriptor and never follows a symbolic link: not in the final name, not in a folder on the
// way. A link planted anywhere below the folder therefore cannot send a write, a rename or a
// removal outside it; the operation fails (or, for Remove, removes the link itself).
//
// Relative paths are "/"-separated names without "." or ".." elements. The folder itself may
// be reached through links: it is the caller's choice of root. A Folder may be shared by
// several threads; each call is independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/files/file.h"
#include "base/files/paths.h"
#include "base/os/file_calls.h"

namespace et {

// The room left on the file system that holds a folder.
struct DiskSpace {
  int64_t Available = 0;  // bytes an unprivileged program may still write
  int64_t Block = 4096;   // allocation unit: a file takes its size rounded up to a multiple
};

// What a path names, looked at without following a link.
enum class EntryType { Missing, File, Folder, Link, Other };

class Folder {
 public:
  Folder() = default;

  // Opens `path`, which must be a folder. Every call inside it, and every file opened from it,
  // goes through `calls`, which must outlive the folder and its files.
  static Result<Folder> Open(const std::string& path, FileCalls& calls = SystemFileCalls());

  const std::string& path() const { return path_; }
  // The file calls it was opened with.
  FileCalls& calls() const;
  // `rel` joined to the folder's path, for messages.
  std::string Full(std::string_view rel) const;

  // Opens a file; creating modes create it with permission bits 0644. A link at `rel` is an error.
  Result<OsFile> OpenFile(std::string_view rel, OsFile::Mode mode) const;
  // What is at `rel`. A link or a non-folder on the way reads as Missing: nothing can be there.
  Result<EntryType> Type(std::string_view rel) const;
  // Size and time of the entry at `rel`, not followed (a link gives the link's own).
  Result<FileInfo> Lstat(std::string_view rel) const;
  // Creates the folder `rel` and every missing folder on the way (0755). Anything else standing
  // on the way, a link included, is an error: it is never followed.
  Status MkdirAll(std::string_view rel) const;
  // Renames `from` to `to`, replacing a file or link there; folders on the way must exist.
  Status Rename(std::string_view from, std::string_view to) const;
  // Removes a file, a link (never its target) or an empty folder.
  Status Remove(std::string_view rel) const;
  // Removes `rel` and everything below it, links as links; a missing entry is no error.
  Status RemoveAll(std::string_view rel) const;
  // Names in the folder `rel`, without "." and "..".
  Result<std::vector<std::string>> List(std::string_view rel) const;
  // Replaces the content of `rel` atomically: creates its folder, writes a temporary file of a
  // unique name beside it (created exclusively, so a link planted there is never followed),
  // renames it over `rel`; with `durable`, flushes the file before and the folder after. A
  // failure removes the temporary file and leaves `rel` as it was.
  Status WriteAtomic(std::string_view rel, std::span<const uint8_t> data, AtomicWriteOptions options = {}) const;
  // The same with the content written by `write` into the temporary file, for a content too
  // large to build in memory first; an error from `write` fails the whole.
  Status WriteAtomic(std::string_view rel, const std::function<Status(const OsFile&)>& write,
                     AtomicWriteOptions options = {}) const;
  // Flushes everything written to the file system that holds the folder.
  Status SyncFileSystem() const;
  // What is free on the file system that holds the folder (statvfs here, GetDiskFreeSpaceEx on
  // Windows).
  Result<DiskSpace> Space() const;

 private:
  struct Handle;
  // The descriptor of the folder that holds `rel`'s last name, and that name.
  // `err`, when given, receives the errno of a failure.
  Result<std::shared_ptr<Handle>> parent(std::string_view rel, std::string* leaf, int* err = nullptr) const;
  Status removeTree(int dirfd, const std::string& name, const std::string& full) const;

  std::shared_ptr<Handle> root_;
  std::string path_;
};

// An exclusive lock on a file, held until the object goes. Taken without waiting.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Creates `rel` in `folder` if needed and locks it. An error of kind InUse when another
  // process (or another FileLock) holds it.
  static Result<FileLock> Take(const Folder& folder, std::string_view rel);

 private:
  OsFile file_;
};

}  // namespace et
