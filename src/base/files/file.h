// One open file: positioned and sequential reads and writes, size, flush and lock, through the
// file-call seam (os/file_calls.h). Opening by path follows links (paths.h); Folder opens inside
// a folder without following any (folder.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/core/error.h"
#include "base/os/file_calls.h"

namespace et {

// An open file. Positioned reads and writes do not move a shared offset, so several threads
// may use one OsFile at once on disjoint regions. Closed by its destructor.
class OsFile {
 public:
  enum class Mode { Read, ReadWriteCreate, WriteCreateTruncate, AppendCreate };

  OsFile() = default;
  OsFile(OsFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), calls_(o.calls_) {}
  OsFile& operator=(OsFile&& o) noexcept;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  ~OsFile();

  // Opens `path` through `calls` (links followed); creates with permission bits 0644 where the
  // mode creates. `calls` must outlive the file.
  static Result<OsFile> Open(const std::string& path, Mode mode, FileCalls& calls = SystemFileCalls());
  // Takes ownership of a descriptor that `calls` opened; `path` names it in messages.
  static OsFile Adopt(int fd, std::string path, FileCalls& calls);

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
  FileCalls* calls_ = &SystemFileCalls();
};

struct FileInfo {
  int64_t Size = 0;
  int64_t MtimeNs = 0;  // last modification, nanoseconds since the Unix epoch
  int64_t Allocated = 0;  // bytes the file system gave it (less than size for a sparse file)
  bool Regular = false;
  bool Dir = false;
  int Mode = 0;  // permission bits, such as 0644
};

// What the file-call seam (os_calls.h) tells about an entry, as a FileInfo.
// How WriteFileAtomic makes its write last.
struct AtomicWriteOptions {
  // Flushes the content before the rename and the folder after it, so the new content survives
  // a power loss once this returns. Off for many small files that the caller flushes together
  // afterwards (SyncFileSystem).
  bool Durable = true;
};

}  // namespace et
