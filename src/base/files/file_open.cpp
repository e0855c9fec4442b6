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
  int err = errno;
  os.close(fd);
  if (rc != 0) return Fail(OsError("sync", what, err));
  return {};
}

FileInfo InfoOf(const OsStat& st) {
  FileInfo fi;
  fi.size = st.size;
  fi.mtime_ns = st.mtime_ns;
  fi.allocated = st.allocated;
  fi.regular = st.regular;
  fi.dir = st.dir;
  fi.mode = st.mode;
  return fi;
}

}  // namespace et
