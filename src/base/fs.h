// The file-system layer over paths and open files. It makes no system call itself: every file
// and folder call goes through the seam of os_calls.h, whose system side is the only part that
// differs between platforms, and which a test injecting faults replaces. Errors carry the OS's text
// with the path, like "open /x/y: No such file or directory".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace et {

// An open file. Positioned reads and writes do not move a shared offset, so several threads
// may use one OsFile at once on disjoint regions. Closed by its destructor.
class OsFile {
 public:
  enum class Mode { Read, ReadWriteCreate, WriteCreateTruncate, AppendCreate };

  OsFile() = default;
  OsFile(OsFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  OsFile& operator=(OsFile&& o) noexcept;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  ~OsFile();

  // Creates with permission bits 0644 where the mode creates.
  static Result<OsFile> Open(const std::string& path, Mode mode);
  // Takes ownership of an open descriptor; `path` names it in messages.
  static OsFile Adopt(int fd, std::string path);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Reads up to buf.size() bytes at `off`; returns the count, 0 at end of file.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) const;
  // Reads exactly buf.size() bytes at `off`; a short file is an error.
  Status ReadFullAt(std::span<uint8_t> buf, int64_t off) const;
  // Reads up to buf.size() bytes from the current position (sequential reading).
  Result<size_t> Read(std::span<uint8_t> buf) const;
  // Writes all of `data` at `off`.
  Status WriteAt(std::span<const uint8_t> data, int64_t off) const;
  // Writes all of `data` at the current position (or the end, for AppendCreate).
  Status Write(std::span<const uint8_t> data) const;
  Status Truncate(int64_t size) const;
  // Sets the permission bits (0755 makes a file executable).
  Status SetMode(int mode) const;
  // Flushes the content to stable storage.
  Status Sync() const;
  // Starts writing a region to disk in the background, so that a later Sync or file-system sync
  // finds little left to write. Only a hint: failures are ignored.
  void StartWriteback(int64_t off, int64_t len) const;
  Result<int64_t> Size() const;
  // Takes an exclusive lock on the whole file without waiting; an error of kind InUse when
  // another open file holds it. Released when the file is closed.
  Status TryLock() const;
  void Close();

 private:
  friend class MappedFile;
  int fd_ = -1;
  std::string path_;
};

struct FileInfo {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
  int64_t allocated = 0;  // bytes the file system gave it (less than size for a sparse file)
  bool regular = false;
  bool dir = false;
  int mode = 0;  // permission bits, such as 0644
};

// What the file-call seam (os_calls.h) tells about an entry, as a FileInfo.
struct OsStat;
FileInfo InfoOf(const OsStat& st);

// Follows symbolic links.
Result<FileInfo> Stat(const std::string& path);
// Does not follow a final symbolic link; `symlink` tells whether the entry is one.
Result<FileInfo> Lstat(const std::string& path, bool* symlink);

// `path` made absolute with every symbolic link of its existing part resolved; a missing tail
// (a folder not made yet) is appended as it is, cleaned.
Result<std::string> ResolvedPath(const std::string& path);

// Creates `path` and its missing parents with permission bits 0755.
Status MkdirAll(const std::string& path);
// Renames, replacing an existing file at `to`.
Status Rename(const std::string& from, const std::string& to);
// Sets the permission bits of `path` exactly (0755 for a program), whatever the umask.
Status SetMode(const std::string& path, int mode);
// Removes a file or an empty folder.
Status Remove(const std::string& path);
// Removes a file or a folder with everything in it; a missing path is no error.
Status RemoveAll(const std::string& path);
// Fsyncs a folder so a rename inside it survives a power loss.
Status SyncDir(const std::string& path);
// Flushes everything written to the file system that holds `path` (content and renames).
Status SyncFileSystem(const std::string& path);

Result<std::vector<uint8_t>> ReadFile(const std::string& path);
Result<std::string> ReadFileText(const std::string& path);

// How WriteFileAtomic makes its write last.
struct AtomicWriteOptions {
  // Flushes the content before the rename and the folder after it, so the new content survives
  // a power loss once this returns. Off for many small files that the caller flushes together
  // afterwards (SyncFileSystem).
  bool durable = true;
};

// Replaces the content of `path` atomically: creates its folder (0755), then writes through
// Folder::WriteAtomic in it: `data` under a temporary name beside `path` that no other writer
// uses (0644, created exclusively, never through a link), flushed, renamed over `path`, and the
// folder flushed. A reader sees the old content or the new, never a mixture. On
// failure the temporary file is removed and `path` keeps its old content; the error is the file
// system's own. Safe for concurrent use; two writers of one path leave one content whole.
Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, AtomicWriteOptions options = {});
inline Status WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions options = {}) {
  return WriteFileAtomic(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), options);
}

// A name beside `path` that no other process or thread picks: `path` followed by ".tmp-", a
// random token of this process and a counter.
std::string TemporaryNameFor(const std::string& path);

// Names of the entries of a folder, without "." and "..", in no particular order.
Result<std::vector<std::string>> ListDir(const std::string& path);

// Joins with the native separator and cleans the result lexically ("." removed, ".." resolved,
// doubled separators collapsed), like path joining on the target platform.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);
std::string DirName(std::string_view p);
std::string BaseName(std::string_view p);
// Turns a "/"-separated manifest path into a native relative path.
std::string NativeRelative(std::string_view manifest_path);
inline constexpr char kPathSeparator = '/';

// `path` with every symbolic link in it resolved, absolute.
Result<std::string> ResolveLinks(const std::string& path);

}  // namespace et
