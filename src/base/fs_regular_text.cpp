// Reading a regular file whole, the same on every system; fs_regular.cpp and
// fs_regular_win.cpp open it.
#include "base/fs_regular.h"

namespace et {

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
