// The operating system's file calls, behind one interface: the one seam between the program and
// the file system. Every file and folder operation of the base layer (fs.h, folder.h,
// mapped_file.h) goes through OsCalls::Current(), and nothing above the base layer makes a file
// call of its own, so a test can put a fault-injecting version in its place (fail the Nth write,
// a full disk) and check how the layers above recover. A Release build cannot swap it: Current()
// is always the operating system.
//
// The interface is the same on every system, and so is the code above it: the flags, the
// description of an entry and the error numbers are this file's own, and only os_calls.cpp
// (POSIX) and os_calls_win.cpp (Windows) know the system's. A descriptor is an int: a POSIX file
// descriptor, or a Windows handle (whose value always fits in 32 bits); -1 means none. `dirfd` is
// an open folder, or kCwd for a path taken as it is (absolute, or from the working folder). Paths
// are UTF-8; relative to an open folder, a path is one name or several separated by "/", and ""
// names the folder itself.
//
// A failed call returns -1 (null for the pointers) and leaves the reason in errno, translated
// on Windows from the system's error: a file held open by another program (ETXTBSY, EBUSY;
// ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION on Windows) is EBUSY or ETXTBSY, a full disk
// ENOSPC, a missing file or folder ENOENT, a link met with kNoFollow ELOOP (or ENOTDIR where a
// folder was wanted). os_error.h turns these into the program's errors.
//
// Safe for concurrent use; Use() itself must be called while no other thread touches files (a
// test's set-up and tear-down).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace et {

// `dirfd` for a path taken as it is.
inline constexpr int kCwd = -100;

// Flags of OsCalls::openat. One of the three accesses, then any of the rest. Every descriptor is
// closed in the programs this one starts.
enum OsOpenFlags : int {
  kOpenRead = 0,
  kOpenWrite = 1,
  kOpenReadWrite = 2,
  kOpenAccessMask = 3,
  kOpenCreate = 1 << 4,
  kOpenExclusive = 1 << 5,  // with kOpenCreate: fails with EEXIST when anything is there, a link included
  kOpenTruncate = 1 << 6,
  kOpenAppend = 1 << 7,     // every write goes to the end
  kOpenDirectory = 1 << 8,  // must be a folder (ENOTDIR otherwise); opened for walking and listing
  kNoFollow = 1 << 9,       // a link at the last name is refused, never followed; for fstatat: described
  kOpenPath = 1 << 10,      // with kOpenDirectory: only a place to open others from (no read needed)
  kOpenNoWait = 1 << 11,    // opening a pipe does not wait for its other end
};

// Flag of OsCalls::unlinkat: the entry is a folder, which must be empty.
inline constexpr int kRemoveDir = 1;

// What fstat and fstatat tell about an entry.
struct OsStat {
  int64_t size = 0;       // 0 for a folder on Windows
  int64_t mtime_ns = 0;   // last modification, nanoseconds since the Unix epoch
  int64_t allocated = 0;  // bytes the file system gave it (less than size for a sparse file)
  int mode = 0;           // permission bits; Windows has none and shows 0755 for a folder, 0644 else
  bool dir = false;       // a folder; on Windows a junction too, which is also a link
  bool regular = false;   // a file on a disk: not a folder, a link, a pipe or a device
  bool link = false;      // a symbolic link, a junction or any other reparse point
};

// What is free on a file system.
struct OsSpace {
  int64_t available = 0;  // bytes this user may still write (quotas included)
  int64_t block = 0;      // allocation unit, 0 when not known
};

class OsCalls {
 public:
  using Offset = int64_t;

  virtual ~OsCalls() = default;

  // Opens `path` relative to `dirfd`; creating flags create with the permission bits `mode`, less
  // the umask (Windows: none, files take their folder's rights). Other programs may read, write,
  // rename and delete what is open.
  virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t pread(int fd, void* buf, size_t n, Offset off);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, Offset off);
  virtual int ftruncate(int fd, Offset size);
  // Sets the permission bits exactly; does nothing on Windows.
  virtual int fchmod(int fd, mode_t mode);
  // The same for the entry at `path`, links followed.
  virtual int fchmodat(int dirfd, const char* path, mode_t mode);
  // Flushes the file's content (a folder's: its entries) to stable storage.
  virtual int fsync(int fd);
  // Flushes the file system that holds `fd`. Windows lets only administrators flush a volume; for
  // anyone else this flushes `fd` itself.
  virtual int syncfs(int fd);
  // Starts writing a region to disk in the background; only a hint (Windows writes back on its
  // own and does nothing here).
  virtual int start_writeback(int fd, Offset off, Offset n);
  virtual int fstat(int fd, OsStat* st);
  // With kNoFollow a link is described, not followed.
  virtual int fstatat(int dirfd, const char* path, OsStat* st, int flags);
  // What is free on the file system that holds `fd`.
  virtual int fstatvfs(int fd, OsSpace* st);
  virtual int mkdirat(int dirfd, const char* path, mode_t mode);
  // Renames, replacing a file at `to`; a link at `from` is renamed itself.
  virtual int renameat(int fromdir, const char* from, int todir, const char* to);
  // A second name for the file `from`, links not followed; fails with EEXIST when anything is at
  // `to`.
  virtual int linkat(int fromdir, const char* from, int todir, const char* to, int flags);
  // Removes a file or a link (never its target), or with kRemoveDir an empty folder.
  virtual int unlinkat(int dirfd, const char* path, int flags);
  // An exclusive lock on the whole file, without waiting: EWOULDBLOCK when another open file
  // holds it. Released when the descriptor is closed.
  virtual int lock(int fd);
  // Appends the names in the open folder `fd`, without "." and "..", to `names`.
  virtual int listdir(int fd, std::vector<std::string>* names);
  // Maps the first `n` bytes of `fd` read-only, to be read front to back; null on failure.
  virtual void* mmap(int fd, size_t n);
  virtual int munmap(void* addr, size_t n);
  // Lets go of the resident pages of a region of a mapping; they come back from the file when
  // read again. Only a hint.
  virtual int release_pages(void* addr, size_t n);
  // `path` made absolute with every link resolved ("/"-separated on Windows too), into `out`.
  virtual int realpath(const char* path, std::string* out);

  // The size of a page of memory.
  static size_t PageSize();

  // The calls in use; the real operating system unless a test put another in place.
  static OsCalls& Current();
#ifdef EMBERTIDE_TEST_HOOKS
  // Puts `calls` in place (null: the real operating system) and returns the one it replaces.
  static OsCalls* Use(OsCalls* calls);
#endif
};

}  // namespace et
