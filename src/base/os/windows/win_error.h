// Windows only: the errno that stands for a system error code (GetLastError()), so that the
// base layer tells a missing file, a file in use and a full disk apart the same way on every
// system. Safe from any thread.
#pragma once

namespace et {

// ERROR_SHARING_VIOLATION and ERROR_LOCK_VIOLATION (another program holds the file) give EBUSY,
// ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL give ENOSPC, a missing file or folder ENOENT;
// anything not known EIO.
int ErrnoOfWindowsError(unsigned long err);

}  // namespace et
