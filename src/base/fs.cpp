#include "base/fs.h"

#include <filesystem>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/folder.h"
#include "base/fs_root.h"
#include "base/os_calls.h"
#include "base/os_error.h"
#include "base/system.h"

namespace et {

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.size = st.st_size;
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fi.allocated = static_cast<int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units everywhere
  fi.regular = S_ISREG(st.st_mode);
  fi.dir = S_ISDIR(st.st_mode);
  fi.mode = static_cast<int>(st.st_mode & 07777);
  return fi;
}

namespace {

OsCalls& Os() { return OsCalls::Current(); }

}  // namespace

PathRoot RootOf(std::string_view p) { return p.starts_with('/') ? PathRoot{"/", 1} : PathRoot{}; }

std::string_view PathSeparators() { return "/"; }

Result<OsFile> OsFile::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case Mode::WriteCreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::AppendCreate: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd = Os().openat(AT_FDCWD, path.c_str(), flags, 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return Adopt(fd, path);
}

Status OsFile::TryLock() const {
  for (;;) {
    if (Os().flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return Fail(Error::New(fmt::format("lock {}: held by another process", path_), ErrorKind::InUse));
    return Fail(OsError("lock", path_, errno));
  }
}

Status OsFile::SetMode(int mode) const {
  if (Os().fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Fail(OsError("chmod", path_, errno));
  return {};
}

void OsFile::StartWriteback(int64_t off, int64_t len) const {
  (void)OsCalls::Current().sync_file_range(fd_, off, len, SYNC_FILE_RANGE_WRITE);
}

Result<int64_t> OsFile::Size() const {
  struct stat st;
  if (Os().fstat(fd_, &st) != 0) return Fail(OsError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (Os().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return Fail(OsError("stat", path, errno));
  return InfoOf(st);
}

Result<std::string> ResolvedPath(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Errorf("{} : {}", path, ec.message()));
    whole = cwd.string() + "/" + whole;
  }
  // The longest leading part that exists is resolved by the system; the rest, not made yet,
  // is appended and cleaned as text.
  for (size_t end = whole.size();;) {
    std::string head = whole.substr(0, end);
    if (char* resolved = Os().realpath(head.empty() ? "/" : head.c_str())) {
      std::string out = resolved;
      std::free(resolved);
      return CleanPath(out + "/" + whole.substr(end));
    }
    if (errno != ENOENT && errno != ENOTDIR) return Fail(OsError("realpath", head, errno));
    size_t k = whole.rfind('/', end - 1);
    if (k == std::string::npos || end == 0) return Fail(OsError("realpath", whole, errno));
    end = k;
  }
}

Result<FileInfo> Lstat(const std::string& path, bool* symlink) {
  struct stat st;
  if (Os().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(OsError("lstat", path, errno));
  if (symlink) *symlink = S_ISLNK(st.st_mode);
  return InfoOf(st);
}

Status MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (Os().fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // The parent is taken textually, not cleaned: "a/x/../y" needs "a/x" to exist.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto s = MkdirAll(path.substr(0, j - 1)); !s) return s;
  }
  if (Os().mkdirat(AT_FDCWD, path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (Os().renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0)
    return Fail(OsError("rename", from + " " + to, errno));
  return {};
}

Status SetMode(const std::string& path, int mode) {
  if (Os().fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), 0) != 0) return Fail(OsError("chmod", path, errno));
  return {};
}

Status Remove(const std::string& path) {
  if (Os().unlinkat(AT_FDCWD, path.c_str(), 0) == 0) return {};
  if (errno == EISDIR && Os().unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0) return {};
  return Fail(OsError("remove", path, errno));
}

Status RemoveAll(const std::string& path) {
  struct stat st;
  if (Os().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a path that is not there counts as removed.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(OsError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = ListDir(path);
    if (!names) return Fail(names.error());
    for (const auto& n : *names)
      if (auto s = RemoveAll(path + "/" + n); !s) return s;
  }
  if (Os().unlinkat(AT_FDCWD, path.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return Fail(OsError("remove", path, errno));
  return {};
}

namespace {

// Opens `path` (the current folder when empty) for reading with `flags` added and runs `sync`
// on the descriptor.
Status SyncOpened(const std::string& path, int flags, int (OsCalls::*sync)(int)) {
  int fd = Os().openat(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | flags, 0);
  if (fd < 0) return Fail(OsError("open", path, errno));
  int rc = (Os().*sync)(fd);
  int err = errno;
  Os().close(fd);
  if (rc != 0) return Fail(OsError("sync", path, err));
  return {};
}

}  // namespace

Status SyncDir(const std::string& path) { return SyncOpened(path, O_DIRECTORY, &OsCalls::fsync); }

Status SyncFileSystem(const std::string& path) { return SyncOpened(path, 0, &OsCalls::syncfs); }


Result<std::string> ResolveLinks(const std::string& path) {
  char* resolved = Os().realpath(path.c_str());
  if (resolved == nullptr) return Fail(OsError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace et
