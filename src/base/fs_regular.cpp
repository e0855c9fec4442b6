#include "base/fs_regular.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/os_calls.h"
#include "base/os_error.h"

namespace et {

Result<OsFile> OpenRegularFile(const std::string& path, RegularOpen mode) {
  // O_NONBLOCK: opening a pipe never waits for its other end; on a regular file it changes nothing.
  int flags = O_CLOEXEC | O_NONBLOCK | (mode == RegularOpen::Read ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND);
  int fd = OsCalls::Current().openat(AT_FDCWD, path.c_str(), flags, 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  OsFile file = OsFile::Adopt(fd, path);
  struct stat st {};
  if (OsCalls::Current().fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} : pas un fichier ordinaire", path));
  return file;
}

}  // namespace et
