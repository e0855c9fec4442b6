#include "base/fs_exclusive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace et {

Status CreateNewFile(const std::string& path, std::span<const uint8_t> data, bool owner_only) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  // The umask may have taken bits away, never added any; make the mode exact.
  if (::fchmod(fd, owner_only ? 0600 : 0644) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(OsError("chmod", path, err));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(OsError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return Fail(OsError("write", path, err));
  }
  return {};
}

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(OsError("stat", path, errno));
}

}  // namespace et
