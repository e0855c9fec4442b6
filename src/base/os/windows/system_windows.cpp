#include "base/os/system.h"

#include <windows.h>
#include <bcrypt.h>

#include "base/os/windows/wide.h"

namespace et {

int64_t WallClockNanos() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns steps since 1601.
  return (t - 116444736000000000LL) * 100;
}

std::string GetEnv(const char* name) {
  // The wide environment: the narrow one is in the system's code page, not UTF-8.
  std::wstring w = WidenUtf8(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  return NarrowUtf16(v);
}

// The roaming application data folder: where a Windows program keeps what Linux keeps in
// $XDG_CONFIG_HOME.
std::optional<std::string> UserConfigDir() {
  if (auto x = GetEnv("APPDATA"); !x.empty()) return x;
  return std::nullopt;
}

std::optional<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string path = NarrowUtf16(buf);
  if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

bool RunningProgramFilesAreLocked() { return true; }

int UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    int n = __builtin_popcountll(process);
    if (n > 0) return n;
  }
  SYSTEM_INFO si;
  ::GetSystemInfo(&si);
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

// The system's allocator keeps its heaps per process, not per thread: nothing to limit.
void LimitAllocatorArenas() {}

uint64_t RandomU64() {
  uint64_t v = 0;
  if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return v;
  // Without the random source, time and process keep names apart well enough.
  return static_cast<uint64_t>(WallClockNanos()) ^ (static_cast<uint64_t>(::GetCurrentProcessId()) << 40);
}

}  // namespace et
