/*
 * Converts text between UTF-8 and UTF-16 and builds prefixed absolute paths from it. NtPath works
 * on the result of LongPath, which widens its input first, so both path forms share one
 * conversion. No state is kept between calls.
 */
#include "base/os/windows/wide.h"

#include <windows.h>

#include <algorithm>

namespace et {

std::wstring WidenUtf8(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures. As the length is passed explicitly, the count includes no
  // terminating null.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string NarrowUtf16(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring LongPath(std::string_view path) {
  std::wstring w = WidenUtf8(path.empty() ? std::string_view(".") : path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  // The system does not parse paths with this prefix, so the slashes must be turned before this
  // point.
  if (w.starts_with(L"\\\\?\\")) return w;
  // Without a buffer the count includes the terminating null, with one it does not: for "C:\a" 5,
  // then 4.
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\.\\")) return full;  // a device
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring NtPath(std::string_view path) {
  std::wstring w = LongPath(path);
  // "\\?\" and "\\.\" both name the same object folder as "\??\".
  return L"\\??\\" + w.substr(4);
}

}  // namespace et
