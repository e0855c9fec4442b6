/*
 * Creates files that must not exist yet, adds hard links and tests for existence, all through the
 * FileCalls handed in. Creation runs open, mode, write, flush, close; a failure after the open
 * removes the new file.
 */
#include "base/files/exclusive.h"

#include <cerrno>

#include "base/os/file_calls.h"
#include "base/os/os_error.h"

namespace et {
Status CreateNewFile(const std::string& path, std::span<const uint8_t> data, bool owner_only, FileCalls& calls) {
  return CreateNewFileWithMode(path, data, owner_only ? 0600 : 0644, calls);
}

Status CreateNewFileWithMode(const std::string& path, std::span<const uint8_t> data, int mode, FileCalls& calls) {
  // Exclusive creation tests and creates in one step. If it fails, nothing is unlinked, as
  // whatever is at the path belongs to someone else.
  int fd = calls.openat(kCwd, path.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive | kNoFollow, static_cast<int>(mode));
  if (fd < 0) return Fail(OsError("open", path, errno));
  // The umask may have taken bits away, never added any; make the mode exact. (Windows has no
  // bits: a file in the user's folders is the user's alone by the folder's own rights.)
  if (calls.fchmod(fd, static_cast<int>(mode)) != 0) {
    // Saved first, since close and unlinkat may overwrite errno.
    int err = errno;
    calls.close(fd);
    calls.unlinkat(kCwd, path.c_str(), 0);
    return Fail(OsError("chmod", path, err));
  }
  size_t done = 0;
  while (done < data.size()) {
    std::ptrdiff_t n = calls.write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in.
      int err = n < 0 ? errno : EIO;
      calls.close(fd);
      calls.unlinkat(kCwd, path.c_str(), 0);
      return Fail(OsError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  int err = calls.fsync(fd) != 0 ? errno : 0;
  // Close runs even after a failed flush, but the first error is the one reported.
  if (calls.close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    calls.unlinkat(kCwd, path.c_str(), 0);
    return Fail(OsError("write", path, err));
  }
  return {};
}

Status HardLink(const std::string& from, const std::string& to, FileCalls& calls) {
  if (calls.linkat(kCwd, from.c_str(), kCwd, to.c_str(), 0) != 0) return Fail(OsError("link", to, errno));
  return {};
}

Result<bool> PathExists(const std::string& path, FileCalls& calls) {
  OsStat st;
  // Links are not followed, so a dangling one counts as present.
  if (calls.fstatat(kCwd, path.c_str(), &st, kNoFollow) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(OsError("stat", path, errno));
}

}  // namespace et
