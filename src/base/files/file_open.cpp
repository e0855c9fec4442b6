/*
 * Turns an open mode into seam flags and a seam stat result into a FileInfo, and flushes a
 * descriptor that was opened just for that.
 */
#include "base/files/file_open.h"

#include <cerrno>

#include "base/os/os_error.h"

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

Status SyncAndClose(FileCalls& os, int fd, int (FileCalls::*sync)(int), std::string_view what) {
  if (fd < 0) return Fail(OsError("open", what, errno));
  int rc = (os.*sync)(fd);
  // Kept before the close, which may overwrite errno with its own result.
  int err = errno;
  // Closed whether or not the sync worked, so a failed sync does not leak it.
  os.close(fd);
  if (rc != 0) return Fail(OsError("sync", what, err));
  return {};
}

FileInfo InfoOf(const OsStat& st) {
  FileInfo fi;
  fi.Size = st.Size;
  fi.MtimeNs = st.MtimeNs;
  fi.Allocated = st.Allocated;
  fi.Regular = st.Regular;
  fi.Dir = st.Dir;
  fi.Mode = st.Mode;
  return fi;
}

}  // namespace et
