// The operating system's file calls, behind one interface: the one seam between the program and
// the file system. Every file and folder operation of the base layer (files/) goes through a
// FileCalls, and nothing above the base layer makes a file call of its own. The seam is handed
// in: a Folder keeps the one it was opened with, an open file the one it was opened through, and
// the calls on whole paths take one (the system's by default). A test hands a fault-injecting
// layer (fail the Nth write, a full disk) to the code under test alone, and checks how the layers
// above recover; every other thread and object keeps the system's.
//
// The interface is the same on every system, and so is the code above it: the flags, the
// description of an entry and the error numbers are this file's own, and only
// posix/file_calls_posix.cpp and windows/file_calls_windows.cpp know the system's. A descriptor is an int: a POSIX file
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
// The system's calls are safe for concurrent use, and so must be every layer a test hands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace et {

// `dirfd` for a path taken as it is.
inline constexpr int kCwd = -100;

// Flags of FileCalls::openat. One of the three accesses, then any of the rest. Every descriptor is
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

// Whether files carry permission bits of their own (POSIX); Windows files have none, their rights
// are their folder's.
extern const bool kFilesHavePermissionBits;

// Flag of FileCalls::unlinkat: the entry is a folder, which must be empty.
inline constexpr int kRemoveDir = 1;

// What fstat and fstatat tell about an entry.
struct OsStat {
  int64_t Size = 0;       // 0 for a folder on Windows
  int64_t MtimeNs = 0;   // last modification, nanoseconds since the Unix epoch
  int64_t Allocated = 0;  // bytes the file system gave it (less than size for a sparse file)
  int Mode = 0;           // permission bits; Windows has none and shows 0755 for a folder, 0644 else
  bool Dir = false;       // a folder; on Windows a junction too, which is also a link
  bool Regular = false;   // a file on a disk: not a folder, a link, a pipe or a device
  bool Link = false;      // a symbolic link, a junction or any other reparse point
};

// What is free on a file system.
struct OsSpace {
  int64_t Available = 0;  // bytes this user may still write (quotas included)
  int64_t Block = 0;      // allocation unit, 0 when not known
};

class FileCalls {
 public:
  using Offset = int64_t;

  virtual ~FileCalls() = default;

  // Opens `path` relative to `dirfd`; creating flags create with the permission bits `mode`, less
  // the umask (Windows: none, files take their folder's rights). Other programs may read, write,
  // rename and delete what is open.
  virtual int openat(int dirfd, const char* path, int flags, int mode) = 0;
  virtual int close(int fd) = 0;
  virtual std::ptrdiff_t read(int fd, void* buf, size_t n) = 0;
  virtual std::ptrdiff_t pread(int fd, void* buf, size_t n, Offset off) = 0;
  virtual std::ptrdiff_t write(int fd, const void* buf, size_t n) = 0;
  virtual std::ptrdiff_t pwrite(int fd, const void* buf, size_t n, Offset off) = 0;
  virtual int ftruncate(int fd, Offset size) = 0;
  // Sets the permission bits exactly; does nothing on Windows.
  virtual int fchmod(int fd, int mode) = 0;
  // The same for the entry at `path`, links followed.
  virtual int fchmodat(int dirfd, const char* path, int mode) = 0;
  // Flushes the file's content (a folder's: its entries) to stable storage.
  virtual int fsync(int fd) = 0;
  // Flushes the file system that holds `fd`. Windows lets only administrators flush a volume; for
  // anyone else this flushes `fd` itself.
  virtual int syncfs(int fd) = 0;
  // Starts writing a region to disk in the background; only a hint (Windows writes back on its
  // own and does nothing here).
  virtual int start_writeback(int fd, Offset off, Offset n) = 0;
  virtual int fstat(int fd, OsStat* st) = 0;
  // With kNoFollow a link is described, not followed.
  virtual int fstatat(int dirfd, const char* path, OsStat* st, int flags) = 0;
  // What is free on the file system that holds `fd`.
  virtual int fstatvfs(int fd, OsSpace* st) = 0;
  virtual int mkdirat(int dirfd, const char* path, int mode) = 0;
  // Renames, replacing a file at `to`; a link at `from` is renamed itself.
  virtual int renameat(int fromdir, const char* from, int todir, const char* to) = 0;
  // A second name for the file `from`, links not followed; fails with EEXIST when anything is at
  // `to`.
  virtual int linkat(int fromdir, const char* from, int todir, const char* to, int flags) = 0;
  // Removes a file or a link (never its target), or with kRemoveDir an empty folder.
  virtual int unlinkat(int dirfd, const char* path, int flags) = 0;
  // An exclusive lock on the whole file, without waiting: EWOULDBLOCK when another open file
  // holds it. Released when the descriptor is closed.
  virtual int lock(int fd) = 0;
  // Appends the names in the open folder `fd`, without "." and "..", to `names`.
  virtual int listdir(int fd, std::vector<std::string>* names) = 0;
  // Maps the first `n` bytes of `fd` read-only, to be read front to back; null on failure.
  virtual void* mmap(int fd, size_t n) = 0;
  virtual int munmap(void* addr, size_t n) = 0;
  // Lets go of the resident pages of a region of a mapping; they come back from the file when
  // read again. Only a hint.
  virtual int release_pages(void* addr, size_t n) = 0;
  // `path` made absolute with every link resolved ("/"-separated on Windows too), into `out`.
  virtual int realpath(const char* path, std::string* out) = 0;

  // The size of a page of memory.
  static size_t PageSize();

};

// The operating system's calls; one object for the whole process, never destroyed.
FileCalls& SystemFileCalls();

// Forwards every call to another FileCalls. A layer that changes a few calls (a test's faults)
// derives from it and overrides only those, calling the wrapper's for the rest.
class FileCallsWrapper : public FileCalls {
 public:
  explicit FileCallsWrapper(FileCalls& target) : target_(target) {}

  int openat(int dirfd, const char* path, int flags, int mode) override { return target_.openat(dirfd, path, flags, mode); }
  int close(int fd) override { return target_.close(fd); }
  std::ptrdiff_t read(int fd, void* buf, size_t n) override { return target_.read(fd, buf, n); }
  std::ptrdiff_t pread(int fd, void* buf, size_t n, Offset off) override { return target_.pread(fd, buf, n, off); }
  std::ptrdiff_t write(int fd, const void* buf, size_t n) override { return target_.write(fd, buf, n); }
  std::ptrdiff_t pwrite(int fd, const void* buf, size_t n, Offset off) override { return target_.pwrite(fd, buf, n, off); }
  int ftruncate(int fd, Offset size) override { return target_.ftruncate(fd, size); }
  int fchmod(int fd, int mode) override { return target_.fchmod(fd, mode); }
  int fchmodat(int dirfd, const char* path, int mode) override { return target_.fchmodat(dirfd, path, mode); }
  int fsync(int fd) override { return target_.fsync(fd); }
  int syncfs(int fd) override { return target_.syncfs(fd); }
  int start_writeback(int fd, Offset off, Offset n) override { return target_.start_writeback(fd, off, n); }
  int fstat(int fd, OsStat* st) override { return target_.fstat(fd, st); }
  int fstatat(int dirfd, const char* path, OsStat* st, int flags) override { return target_.fstatat(dirfd, path, st, flags); }
  int fstatvfs(int fd, OsSpace* st) override { return target_.fstatvfs(fd, st); }
  int mkdirat(int dirfd, const char* path, int mode) override { return target_.mkdirat(dirfd, path, mode); }
  int renameat(int fromdir, const char* from, int todir, const char* to) override {
    return target_.renameat(fromdir, from, todir, to);
  }
  int linkat(int fromdir, const char* from, int todir, const char* to, int flags) override {
    return target_.linkat(fromdir, from, todir, to, flags);
  }
  int unlinkat(int dirfd, const char* path, int flags) override { return target_.unlinkat(dirfd, path, flags); }
  int lock(int fd) override { return target_.lock(fd); }
  int listdir(int fd, std::vector<std::string>* names) override { return target_.listdir(fd, names); }
  void* mmap(int fd, size_t n) override { return target_.mmap(fd, n); }
  int munmap(void* addr, size_t n) override { return target_.munmap(addr, n); }
  int release_pages(void* addr, size_t n) override { return target_.release_pages(addr, n); }
  int realpath(const char* path, std::string* out) override { return target_.realpath(path, out); }

 private:
  FileCalls& target_;
};

}  // namespace et
