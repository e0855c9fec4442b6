// The POSIX side of the file-call seam: the flags and descriptions of file_calls.h turned into the
// system's and back. errno is the system's own.
#include "base/os/system_file_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace et {

const bool kFilesHavePermissionBits = true;

namespace {

// The calls below pass dirfd straight to the system, so kCwd must have the system's own value.
static_assert(kCwd == AT_FDCWD);

// Translates flag by flag, since the bits of OsOpenFlags are this program's own. O_CLOEXEC goes
// into every open, which closes the descriptor in programs started later.
int PosixOpenFlags(int flags) {
  int out = O_CLOEXEC;
  switch (flags & kOpenAccessMask) {
    case kOpenRead: out |= O_RDONLY; break;
    case kOpenWrite: out |= O_WRONLY; break;
    default: out |= O_RDWR; break;
  }
  if (flags & kOpenCreate) out |= O_CREAT;
  if (flags & kOpenExclusive) out |= O_EXCL;
  if (flags & kOpenTruncate) out |= O_TRUNC;
  if (flags & kOpenAppend) out |= O_APPEND;
  if (flags & kOpenDirectory) out |= O_DIRECTORY;
  if (flags & kNoFollow) out |= O_NOFOLLOW;
  // An O_PATH descriptor cannot be read or listed itself, which is why listdir opens its own.
  if (flags & kOpenPath) out |= O_PATH;
  if (flags & kOpenNoWait) out |= O_NONBLOCK;
  return out;
}

// "" names the folder itself, as on Windows.
const char* Name(const char* path) { return *path ? path : "."; }

// Link can be true only when the stat was taken without following links; fstatat asks for that
// with kNoFollow.
void Describe(const struct stat& st, OsStat* out) {
  out->Size = st.st_size;
  // Widened before the multiplication so that it is done in 64 bits: 2 s and 5 ns become
  // 2'000'000'005.
  out->MtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out->Allocated = static_cast<int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units everywhere
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100644
  // becomes 0644.
  out->Mode = static_cast<int>(st.st_mode & 07777);
  out->Dir = S_ISDIR(st.st_mode);
  out->Regular = S_ISREG(st.st_mode);
  out->Link = S_ISLNK(st.st_mode);
}

}  // namespace

int SystemCalls::openat(int dirfd, const char* path, int flags, int mode) {
  return ::openat(dirfd, Name(path), PosixOpenFlags(flags), mode);
}
int SystemCalls::close(int fd) { return ::close(fd); }
std::ptrdiff_t SystemCalls::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
std::ptrdiff_t SystemCalls::pread(int fd, void* buf, size_t n, Offset off) { return ::pread(fd, buf, n, off); }
std::ptrdiff_t SystemCalls::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
std::ptrdiff_t SystemCalls::pwrite(int fd, const void* buf, size_t n, Offset off) { return ::pwrite(fd, buf, n, off); }
int SystemCalls::ftruncate(int fd, Offset size) { return ::ftruncate(fd, size); }
int SystemCalls::fchmod(int fd, int mode) { return ::fchmod(fd, mode); }
int SystemCalls::fchmodat(int dirfd, const char* path, int mode) { return ::fchmodat(dirfd, Name(path), mode, 0); }
int SystemCalls::fsync(int fd) { return ::fsync(fd); }
int SystemCalls::syncfs(int fd) { return ::syncfs(fd); }
// Does not wait for the writes to finish and does not flush metadata, so fsync is still needed for
// durability.
int SystemCalls::start_writeback(int fd, Offset off, Offset n) {
  return ::sync_file_range(fd, off, n, SYNC_FILE_RANGE_WRITE);
}

int SystemCalls::fstat(int fd, OsStat* st) {
  struct stat s;
  if (::fstat(fd, &s) != 0) return -1;
  Describe(s, st);
  return 0;
}

int SystemCalls::fstatat(int dirfd, const char* path, OsStat* st, int flags) {
  struct stat s;
  if (::fstatat(dirfd, Name(path), &s, (flags & kNoFollow) ? AT_SYMLINK_NOFOLLOW : 0) != 0) return -1;
  Describe(s, st);
  return 0;
}

int SystemCalls::fstatvfs(int fd, OsSpace* st) {
  struct statvfs s {};
  if (::fstatvfs(fd, &s) != 0) return -1;
  // f_bavail counts in f_frsize units; f_bsize stands in where that is 0. With 1000 blocks of
  // 4096, Available is 4'096'000.
  const auto unit = static_cast<int64_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
  st->Available = static_cast<int64_t>(s.f_bavail) * unit;
  st->Block = unit;
  return 0;
}

int SystemCalls::mkdirat(int dirfd, const char* path, int mode) { return ::mkdirat(dirfd, path, mode); }
int SystemCalls::renameat(int fromdir, const char* from, int todir, const char* to) {
  return ::renameat(fromdir, from, todir, to);
}
// The flags are ignored: the 0 given to the system means that a link at `from` gets the second
// name itself.
int SystemCalls::linkat(int fromdir, const char* from, int todir, const char* to, int) {
  return ::linkat(fromdir, from, todir, to, 0);
}
int SystemCalls::unlinkat(int dirfd, const char* path, int flags) {
  return ::unlinkat(dirfd, path, (flags & kRemoveDir) ? AT_REMOVEDIR : 0);
}

// flock belongs to the open file description, so a second open of the same file in this process
// conflicts too. Only an interrupted call is retried.
int SystemCalls::lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int SystemCalls::listdir(int fd, std::vector<std::string>* names) {
  // A descriptor of its own, so that `fd` (which may be open only for walking) keeps no reading
  // position and stays open.
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -1;
  DIR* d = ::fdopendir(own);
  if (!d) {
    // close may change errno, so the reason fdopendir failed is saved first.
    int err = errno;
    ::close(own);
    errno = err;
    return -1;
  }
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // start at 0.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names->emplace_back(n);
  }
  // Saved before closedir can change it. On an error, the names read so far stay in `names`.
  int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0 ? 0 : -1;
}

void* SystemCalls::mmap(int fd, size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  // The system signals failure with MAP_FAILED, not null. A zero `n` fails too, so an empty file
  // cannot be mapped.
  if (p == MAP_FAILED) return nullptr;
  // Read front to back: the kernel reads ahead further.
  (void)::madvise(p, n, MADV_SEQUENTIAL);
  return p;
}
int SystemCalls::munmap(void* addr, size_t n) { return ::munmap(addr, n); }
// The mapping is private and never written, so its pages are the file's: dropping them loses
// nothing.
int SystemCalls::release_pages(void* addr, size_t n) { return ::madvise(addr, n, MADV_DONTNEED); }

// Given null, the system's realpath allocates the result, which is why it is freed here.
int SystemCalls::realpath(const char* path, std::string* out) {
  char* resolved = ::realpath(path, nullptr);
  if (!resolved) return -1;
  *out = resolved;
  std::free(resolved);
  return 0;
}

size_t FileCalls::PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace et
