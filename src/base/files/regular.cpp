#include "base/files/regular.h"

#include <cerrno>

#include "base/os/file_calls.h"
#include "base/os/os_error.h"

namespace et {

Result<OsFile> OpenRegularFile(const std::string& path, RegularOpen mode) {
  // kOpenNoWait: opening a pipe never waits for its other end; on a regular file it changes
  // nothing. The kind is what keeps a pipe or a device out.
  int flags = kOpenNoWait | (mode == RegularOpen::Read ? kOpenRead : kOpenWrite | kOpenCreate | kOpenAppend);
  int fd = SystemFileCalls().openat(kCwd, path.c_str(), flags, 0644);
  if (fd < 0) {
    // Windows opens a folder only as one.
    if (errno == EISDIR && mode == RegularOpen::Read) return Fail(Errorf("{} : pas un fichier ordinaire", path));
    return Fail(OsError("open", path, errno));
  }
  OsFile file = OsFile::Adopt(fd, path, SystemFileCalls());
  OsStat st;
  if (SystemFileCalls().fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (!st.Regular) return Fail(Errorf("{} : pas un fichier ordinaire", path));
  return file;
}

Result<std::string> ReadRegularFileText(const std::string& path, size_t max_bytes) {
  auto file = OpenRegularFile(path, RegularOpen::Read);
  if (!file) return Fail(file.error());
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = file->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof(buf)));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // The file may grow while it is read: the limit holds for what is read, not what stat said.
    if (out.size() + *n > max_bytes) return Fail(Errorf("{} : fichier trop grand (plus de {} octets)", path, max_bytes));
    out.append(buf, *n);
  }
}

}  // namespace et
