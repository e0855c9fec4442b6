/*
 * Creates files that must not exist yet, makes hard links and tells whether a path is taken. A new
 * file is opened exclusively, given its exact mode, written, flushed and closed, in that order; a
 * failure after the open also unlinks it, so no partial file is meant to stay behind.
 */
#include "base/fs_exclusive.h"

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
  // An existing entry, even a link, makes this open fail, and nothing is unlinked then because the
  // entry is not ours.
  int fd = Os().openat(kCwd, path.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive | kNoFollow, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(OsError("open", path, errno));
  // The umask may have taken bits away, never added any; make the mode exact. (Windows has no
  // bits: a file in the user's folders is the user's alone by the folder's own rights.)
  if (Os().fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // Saved first, since close and unlinkat may overwrite errno.
    int err = errno;
    Os().close(fd);
    Os().unlinkat(kCwd, path.c_str(), 0);
    return Fail(OsError("chmod", path, err));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = Os().write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write just moves `done` on; a write of 0 bytes sets no errno and would loop forever,
    // so it becomes EIO.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      Os().close(fd);
      Os().unlinkat(kCwd, path.c_str(), 0);
      return Fail(OsError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  int err = Os().fsync(fd) != 0 ? errno : 0;
  // The descriptor is closed even after a failed flush, and the flush's error wins.
  if (Os().close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    Os().unlinkat(kCwd, path.c_str(), 0);
    return Fail(OsError("write", path, err));
  }
  return {};
}

Status HardLink(const std::string& from, const std::string& to) {
  if (Os().linkat(kCwd, from.c_str(), kCwd, to.c_str(), 0) != 0) return Fail(OsError("link", to, errno));
  return {};
}

Result<bool> PathExists(const std::string& path) {
  OsStat st;
  // Links are not followed, so a dangling link counts as existing.
  if (Os().fstatat(kCwd, path.c_str(), &st, kNoFollow) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(OsError("stat", path, errno));
}

}  // namespace et
