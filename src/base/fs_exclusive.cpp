#include "base/fs_exclusive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_calls.h"
#include "base/os_error.h"

namespace et {
namespace {

OsCalls& Os() { return OsCalls::Current(); }

}  // namespace

Status CreateNewFile(const std::string& path, std::span<const uint8_t> data, bool owner_only) {
  return CreateNewFileWithMode(path, data, owner_only ? 0600 : 0644);
}

Status CreateNewFileWithMode(const std::string& path, std::span<const uint8_t> data, int mode) {
  int fd = Os().openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(OsError("open", path, errno));
  // The umask may have taken bits away, never added any; make the mode exact.
  if (Os().fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    Os().close(fd);
    Os().unlinkat(AT_FDCWD, path.c_str(), 0);
    return Fail(OsError("chmod", path, err));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = Os().write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      Os().close(fd);
      Os().unlinkat(AT_FDCWD, path.c_str(), 0);
      return Fail(OsError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  int err = Os().fsync(fd) != 0 ? errno : 0;
  if (Os().close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    Os().unlinkat(AT_FDCWD, path.c_str(), 0);
    return Fail(OsError("write", path, err));
  }
  return {};
}

Status HardLink(const std::string& from, const std::string& to) {
  if (Os().linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return Fail(OsError("link", to, errno));
  return {};
}

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (Os().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(OsError("stat", path, errno));
}

}  // namespace et
