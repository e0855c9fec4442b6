#include "base/fs_regular.h"

#include <cerrno>

#include "base/os_calls.h"
#include "base/os_error.h"

namespace et {

Result<OsFile> OpenRegularFile(const std::string& path, RegularOpen mode) {
  // A named pipe opens at once on Windows: the kind is what keeps it out.
  int flags = mode == RegularOpen::Read ? kOpenRead : kOpenWrite | kOpenCreate | kOpenAppend;
  int fd = OsCalls::Current().openat(kCwd, path.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == EISDIR) return Fail(Errorf("{} : pas un fichier ordinaire", path));
    return Fail(OsError("open", path, errno));
  }
  OsFile file = OsFile::Adopt(fd, path);
  OsStat st;
  if (OsCalls::Current().fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (st.dir() || st.device || st.reparse()) return Fail(Errorf("{} : pas un fichier ordinaire", path));
  return file;
}

}  // namespace et
