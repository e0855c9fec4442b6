/*
 * Makes paths absolute against the working folder, by text alone.
 */
#include "base/os/working_dir.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/os/path.h"
#include "base/os/os_error.h"

namespace et {

Result<std::string> WorkingDir() {
  // Given null, getcwd allocates the buffer, hence the free.
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return Fail(OsError("getcwd", ".", errno));
  return std::string(cwd.get());
}

std::string MakeAbsolute(std::string_view path) {
  if (!path.empty() && path.front() == kPathSeparator) return CleanPath(path);
  auto cwd = WorkingDir();
  // In "/home/u", "../x" gives "/home/x"; without a working folder the path stays relative.
  return cwd ? JoinPath(*cwd, path) : CleanPath(path);
}

}  // namespace et
