// The Windows form of the file-call seam (included by os_calls.h; include that instead).
//
// A descriptor is a Windows handle held in an int: a handle's value always fits in 32 bits, and
// -1 (INVALID_HANDLE_VALUE) means none, as on Linux. `dirfd` is an open folder, or kCwd for a path
// taken as it is (absolute, or from the working folder). A path relative to an open folder is
// opened by handle, never through a name walk, and is one name or several separated by "/".
// Paths are UTF-8; "/" and "\" both separate. Long paths need no care from the caller.
//
// Every call leaves the reason of a failure in errno, translated from the system's error: a
// file held open by another program (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION) is EBUSY, a
// full disk (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL) ENOSPC, a missing file or folder ENOENT,
// a reparse point (link, junction) met with kNoFollow ELOOP, or ENOTDIR where a folder was
// wanted. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace et {

// `dirfd` for a path taken as it is.
inline constexpr int kCwd = -100;

// Flags of OsCalls::openat. One of the three accesses, then any of the rest.
enum OsOpenFlags : int {
  kOpenRead = 0,
  kOpenWrite = 1,
  kOpenReadWrite = 2,
  kOpenAccessMask = 3,
  kOpenCreate = 1 << 4,
  kOpenExclusive = 1 << 5,  // with kOpenCreate: fails with EEXIST when anything is there
  kOpenTruncate = 1 << 6,
  kOpenAppend = 1 << 7,     // every write goes to the end
  kOpenDirectory = 1 << 8,  // must be a folder (ENOTDIR otherwise); opened for walking and listing
  kNoFollow = 1 << 9,       // a reparse point at the last name is refused, never followed
};

// Flag of OsCalls::unlinkat: the entry is a folder, which must be empty.
inline constexpr int kRemoveDir = 1;

// What fstat and fstatat tell about an entry.
struct OsStat {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
  bool device = false;      // a pipe, a console or another device: not a file on a disk
  bool dir() const { return (attributes & 0x10) != 0; }
  // A link, a junction or any other reparse point.
  bool reparse() const { return (attributes & 0x400) != 0; }
};

class OsCalls {
 public:
  using Offset = int64_t;

  virtual ~OsCalls() = default;

  // Opens `path` relative to `dirfd`; `mode` is ignored (files take the folder's permissions).
  // Other programs may read, write, rename and delete what is open, as on Linux.
  virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t pread(int fd, void* buf, size_t n, Offset off);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, Offset off);
  virtual int ftruncate(int fd, Offset size);
  // FlushFileBuffers; on a folder, flushes its entries.
  virtual int fsync(int fd);
  // Flushes the volume that holds `fd`. Windows lets only administrators flush a volume; for
  // anyone else this flushes `fd` itself (on a folder: its entries).
  virtual int syncfs(int fd);
  // openat, fstatat and unlinkat learn through this whether what they opened is a reparse point.
  virtual int fstat(int fd, OsStat* st);
  // With kNoFollow a reparse point is described, not followed.
  virtual int fstatat(int dirfd, const char* path, OsStat* st, int flags);
  virtual int mkdirat(int dirfd, const char* path, mode_t mode);
  // Renames, replacing a file at `to` (MoveFileEx's rule); a link at `from` is renamed itself.
  // A target another program holds open is EBUSY.
  virtual int renameat(int fromdir, const char* from, int todir, const char* to);
  // A second name for the file `from`; fails with EEXIST when anything is at `to`.
  virtual int linkat(int fromdir, const char* from, int todir, const char* to, int flags);
  // Removes a file or a link (never its target), or with kRemoveDir an empty folder.
  virtual int unlinkat(int dirfd, const char* path, int flags);
  // An exclusive lock on the whole file, without waiting (LockFileEx): EWOULDBLOCK when another
  // handle holds it. Released when the handle is closed.
  virtual int lock(int fd);
  // The names in the open folder `fd`, without "." and "..".
  virtual int listdir(int fd, std::vector<std::string>* names);
  // Maps the first `n` bytes of `fd` read-only; null on failure.
  virtual void* mmap(int fd, size_t n);
  virtual int munmap(void* addr, size_t n);
  // Returns a malloc'd string, like realpath(path, nullptr), with "/" separators.
  virtual char* realpath(const char* path);

  // The calls in use; the real operating system unless a test put another in place.
  static OsCalls& Current();
#ifdef EMBERTIDE_TEST_HOOKS
  // Puts `calls` in place (null: the real operating system) and returns the one it replaces.
  static OsCalls* Use(OsCalls* calls);
#endif
};

}  // namespace et
