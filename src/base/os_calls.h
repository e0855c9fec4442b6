// The operating system's file calls, behind one interface: the one seam between the program and
// the file system. Every file and folder operation of the base layer (fs.h, folder.h,
// mapped_file.h) goes through OsCalls::Current(), and nothing above the base layer makes a file
// call of its own, so a test can put a fault-injecting version in its
// place (fail the Nth write, a full disk) and check how the layers above recover. A Release
// build cannot swap it: Current() is always the operating system.
//
// On Linux the methods mirror the POSIX calls of the same names: they return what the call
// returns and leave the reason in errno. On Windows the same names carry the same meaning over
// the system's handles (see the Windows part below), and the reason is left in errno too, so
// that the layers above and the fault-injecting tests are the same on both. Safe for concurrent
// use; Use() itself must be called while no other thread touches files (a test's set-up and
// tear-down).
#pragma once

#ifdef _WIN32
#include "base/os_calls_win.h"
#else

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace et {

class OsCalls {
 public:
  using Offset = off_t;

  virtual ~OsCalls() = default;

  virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t off);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t off);
  virtual int ftruncate(int fd, off_t size);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchmodat(int dirfd, const char* path, mode_t mode, int flags);
  virtual int fsync(int fd);
  virtual int syncfs(int fd);
  virtual int fstat(int fd, struct stat* st);
  virtual int fstatat(int dirfd, const char* path, struct stat* st, int flags);
  virtual int fstatvfs(int fd, struct statvfs* st);
  virtual int mkdirat(int dirfd, const char* path, mode_t mode);
  virtual int renameat(int fromdir, const char* from, int todir, const char* to);
  virtual int linkat(int fromdir, const char* from, int todir, const char* to, int flags);
  virtual int unlinkat(int dirfd, const char* path, int flags);
  virtual int flock(int fd, int op);
  // Takes ownership of `fd` like fdopendir(3); closedir releases it.
  virtual DIR* fdopendir(int fd);
  virtual struct dirent* readdir(DIR* d);
  virtual int closedir(DIR* d);
  virtual void* mmap(void* addr, size_t n, int prot, int flags, int fd, off_t off);
  virtual int munmap(void* addr, size_t n);
  virtual int sync_file_range(int fd, off_t off, off_t n, unsigned int flags);
  // Returns a malloc'd string, like realpath(path, nullptr).
  virtual char* realpath(const char* path);

  // The calls in use; the real operating system unless a test put another in place.
  static OsCalls& Current();
#ifdef EMBERTIDE_TEST_HOOKS
  // Puts `calls` in place (null: the real operating system) and returns the one it replaces.
  static OsCalls* Use(OsCalls* calls);
#endif
};

}  // namespace et

#endif  // _WIN32
