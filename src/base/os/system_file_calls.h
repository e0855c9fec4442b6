// The operating system's side of the file-call seam: one class, whose members each system's
// backend defines (posix/file_calls_posix.cpp, windows/file_calls_windows.cpp). Internal to the
// base layer; everything else reaches it as SystemFileCalls(). A test that must change an answer
// the system's calls give each other (what an open handle is) derives from it. Safe for
// concurrent use.
#pragma once

#include "base/os/file_calls.h"

namespace et {

class SystemCalls : public FileCalls {
 public:
  int openat(int dirfd, const char* path, int flags, int mode) override;
  int close(int fd) override;
  std::ptrdiff_t read(int fd, void* buf, size_t n) override;
  std::ptrdiff_t pread(int fd, void* buf, size_t n, Offset off) override;
  std::ptrdiff_t write(int fd, const void* buf, size_t n) override;
  std::ptrdiff_t pwrite(int fd, const void* buf, size_t n, Offset off) override;
  int ftruncate(int fd, Offset size) override;
  int fchmod(int fd, int mode) override;
  int fchmodat(int dirfd, const char* path, int mode) override;
  int fsync(int fd) override;
  int syncfs(int fd) override;
  int start_writeback(int fd, Offset off, Offset n) override;
  int fstat(int fd, OsStat* st) override;
  int fstatat(int dirfd, const char* path, OsStat* st, int flags) override;
  int fstatvfs(int fd, OsSpace* st) override;
  int mkdirat(int dirfd, const char* path, int mode) override;
  int renameat(int fromdir, const char* from, int todir, const char* to) override;
  int linkat(int fromdir, const char* from, int todir, const char* to, int flags) override;
  int unlinkat(int dirfd, const char* path, int flags) override;
  int lock(int fd) override;
  int listdir(int fd, std::vector<std::string>* names) override;
  void* mmap(int fd, size_t n) override;
  int munmap(void* addr, size_t n) override;
  int release_pages(void* addr, size_t n) override;
  int realpath(const char* path, std::string* out) override;
};

}  // namespace et
