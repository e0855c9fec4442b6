/*
 * Folds the system's many error codes into a small set of errno values with one stateless switch,
 * so that codes a caller would handle alike come out the same.
 */
#include "base/os/windows/win_error.h"

#include <windows.h>

#include <cerrno>

namespace et {

int ErrnoOfWindowsError(unsigned long err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    // A file marked for deletion can linger until its last handle closes, but it can no longer be
    // opened, so it counts as missing.
    case ERROR_DELETE_PENDING: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    // Another program holds the file: the game, a virus scanner.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    // The system refuses to truncate a file while a view of it is mapped, which is another form of
    // being in use.
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
    case ERROR_NEGATIVE_SEEK: return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    // Zero lands here too, so the result is never 0; call this only after a failure.
    default: return EIO;
  }
}

}  // namespace et
