/*
 * Forwards each file call to the system function of the same name and hands back its result,
 * leaving errno as the system set it. Callers get the object to call from Current(), which reads
 * an atomic pointer that starts out at `real`. With the test hooks compiled in, Use() can exchange
 * that pointer while the program runs.
 */
#include "base/os_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace et {
namespace {

// Lives as long as the process, so `current` can start with its address and Use() can always fall
// back to it.
OsCalls real;
std::atomic<OsCalls*> current{&real};

}  // namespace

// The leading "::" matters in all of these: without it the name would find the method itself,
// which would then call itself without end.
int OsCalls::openat(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }
int OsCalls::close(int fd) { return ::close(fd); }
ssize_t OsCalls::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t OsCalls::pread(int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); }
// May write fewer bytes than asked without failing; going on with the rest is left to the caller.
ssize_t OsCalls::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
ssize_t OsCalls::pwrite(int fd, const void* buf, size_t n, off_t off) { return ::pwrite(fd, buf, n, off); }
int OsCalls::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int OsCalls::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int OsCalls::fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  return ::fchmodat(dirfd, path, mode, flags);
}
int OsCalls::fsync(int fd) { return ::fsync(fd); }
int OsCalls::syncfs(int fd) { return ::syncfs(fd); }
int OsCalls::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int OsCalls::fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return ::fstatat(dirfd, path, st, flags);
}
int OsCalls::fstatvfs(int fd, struct statvfs* st) { return ::fstatvfs(fd, st); }
int OsCalls::mkdirat(int dirfd, const char* path, mode_t mode) { return ::mkdirat(dirfd, path, mode); }
int OsCalls::renameat(int fromdir, const char* from, int todir, const char* to) {
  return ::renameat(fromdir, from, todir, to);
}
int OsCalls::linkat(int fromdir, const char* from, int todir, const char* to, int flags) {
  return ::linkat(fromdir, from, todir, to, flags);
}
int OsCalls::unlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }
int OsCalls::flock(int fd, int op) { return ::flock(fd, op); }
// On success the stream owns `fd`: closedir closes it, and the caller must not.
DIR* OsCalls::fdopendir(int fd) { return ::fdopendir(fd); }
// Null means the end as well as a failure; only an errno set to 0 beforehand tells them apart.
struct dirent* OsCalls::readdir(DIR* d) { return ::readdir(d); }
int OsCalls::closedir(DIR* d) { return ::closedir(d); }
void* OsCalls::mmap(void* addr, size_t n, int prot, int flags, int fd, off_t off) {
  return ::mmap(addr, n, prot, flags, fd, off);
}
int OsCalls::munmap(void* addr, size_t n) { return ::munmap(addr, n); }
int OsCalls::sync_file_range(int fd, off_t off, off_t n, unsigned int flags) {
  return ::sync_file_range(fd, off, n, flags);
}
// The null buffer makes the system allocate the result, which the caller must free().
char* OsCalls::realpath(const char* path) { return ::realpath(path, nullptr); }

// Acquire pairs with the release in Use(), so whatever was written to the new object before the
// exchange is visible here.
OsCalls& OsCalls::Current() { return *current.load(std::memory_order_acquire); }

#ifdef EMBERTIDE_TEST_HOOKS
OsCalls* OsCalls::Use(OsCalls* calls) {
  OsCalls* prev = current.exchange(calls ? calls : &real, std::memory_order_acq_rel);
  // `real` is reported as null, so the result can be passed back to Use() to restore the former
  // state. The pointer is only borrowed, so the object must outlive its use.
  return prev == &real ? nullptr : prev;
}
#endif

}  // namespace et
