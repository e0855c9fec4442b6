#include "host/win32/runtime_check.h"

#include <charconv>
#include <cstdint>

namespace et::host::win32 {
namespace {

// The next dot-separated part of `v` as a number (-1 when it is not one), or 0 past the end.
int64_t NextPart(std::string_view& v) {
  if (v.empty()) return 0;
  size_t dot = v.find('.');
  std::string_view part = v.substr(0, dot);
  v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  return ec == std::errc() && end == part.data() + part.size() && !part.empty() ? n : -1;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    int64_t x = NextPart(a), y = NextPart(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Status EnsureRuntime(RuntimeSystem& system) {
  std::optional<std::string> installed = system.InstalledVersion();
  if (installed && CompareVersions(*installed, kMinRuntime) >= 0) return {};
  if (!system.AskOkCancel(kRequirementsTitle, installed ? kRuntimeOutdatedText : kRuntimeMissingText)) {
    return Fail(Error::New(std::string(kNotInstalled)));
  }
  const std::string path = system.InstallerPath();
  auto fail = [&](const Error& err) {
    system.Remove(path);  // an installer that was refused never stays behind to be run by hand
    system.ShowError(kErrorTitle, err.message());
    return Fail(err);
  };
  if (Status s = system.Download(path); !s) return fail(s.error());
  if (Status s = system.CheckSignature(path); !s) return fail(s.error());
  Result<int> exit = system.RunAndWait(path);
  if (!exit) return fail(exit.error());
  if (*exit != 0) {
    system.ShowError(kErrorTitle, kInstallFailedText);
    return Fail(Error::New(std::string(kInstallFailedText)));
  }
  system.Remove(path);
  return {};
}

}  // namespace et::host::win32
