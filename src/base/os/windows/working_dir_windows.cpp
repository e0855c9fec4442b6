#include "base/os/working_dir.h"

#include <windows.h>

#include "base/os/path.h"
#include "base/os/path_root.h"
#include "base/os/os_error.h"
#include "base/os/windows/wide.h"
#include "base/os/windows/win_error.h"

namespace et {

Result<std::string> WorkingDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring w(n, L'\0');
  n = ::GetCurrentDirectoryW(n, w.data());
  if (n == 0) return Fail(OsError("getcwd", ".", ErrnoOfWindowsError(::GetLastError())));
  w.resize(n);
  std::string path = NarrowUtf16(w);
  if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  return CleanPath(path);
}

std::string MakeAbsolute(std::string_view path) {
  PathRoot root = RootOf(path);
  // "C:/x" and "//server/share/x" are whole; "/x" and "C:x" still depend on the working folder's
  // drive and are made whole by the system's own rule.
  if (root.Text.size() > 1 && root.Text.back() == '/') return CleanPath(path);
  if (!root.Text.empty()) {
    std::wstring w = WidenUtf8(path);
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n > 0 && n < full.size()) {
      full.resize(n);
      return CleanPath(NarrowUtf16(full));
    }
    return CleanPath(path);
  }
  auto cwd = WorkingDir();
  return cwd ? JoinPath(*cwd, path) : CleanPath(path);
}

}  // namespace et
