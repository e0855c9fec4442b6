/*
 * Turns an OsFile mode into open flags, and gives a freshly opened descriptor one flush and then
 * its close, reporting an open or sync failure under the caller's name for it.
 */
#include "base/fs_open.h"

#include <cerrno>

#include "base/os_error.h"

namespace et {

int OpenFlagsOf(OsFile::Mode mode) {
  switch (mode) {
    case OsFile::Mode::Read: return kOpenRead;
    case OsFile::Mode::ReadWriteCreate: return kOpenReadWrite | kOpenCreate;
    case OsFile::Mode::WriteCreateTruncate: return kOpenWrite | kOpenCreate | kOpenTruncate;
    case OsFile::Mode::AppendCreate: return kOpenWrite | kOpenCreate | kOpenAppend;
  }
  return kOpenRead;
}

Status SyncAndClose(int fd, int (OsCalls::*sync)(int), std::string_view what) {
  if (fd < 0) return Fail(OsError("open", what, errno));
  OsCalls& os = OsCalls::Current();
  int rc = (os.*sync)(fd);
  // The close may overwrite errno, so the sync's value is kept first.
  int err = errno;
  os.close(fd);
  if (rc != 0) return Fail(OsError("sync", what, err));
  return {};
}

}  // namespace et
