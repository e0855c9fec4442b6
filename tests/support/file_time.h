// Rewrites a file in place and gives it back its modification time to the system's full
// precision: a file changed under an unchanged size and time, which only a repair finds.
// libstdc++'s last_write_time keeps whole seconds on Windows, so the time is kept there through
// the file's handle. On Windows, include it after the HTTP server's header (which brings
// Winsock in before <windows.h> may). Any thread.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "base/os/windows/wide.h"
#endif

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace et {

inline void RewriteKeepingTime(const std::string& path, std::string_view text) {
#ifdef _WIN32
  auto open = [&](DWORD access) {
    return ::CreateFileW(LongPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  };
  FILETIME written{};
  HANDLE h = open(FILE_READ_ATTRIBUTES);
  ::GetFileTime(h, nullptr, nullptr, &written);
  ::CloseHandle(h);
  WriteText(path, text);
  h = open(FILE_WRITE_ATTRIBUTES);
  ::SetFileTime(h, nullptr, nullptr, &written);
  ::CloseHandle(h);
#else
  const auto written = std::filesystem::last_write_time(path);
  WriteText(path, text);
  std::filesystem::last_write_time(path, written);
#endif
}

}  // namespace et
