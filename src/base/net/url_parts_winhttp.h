// Windows only: an absolute http or https URL taken apart by the system's own parser
// (WinHttpCrackUrl), so that the address a request goes to is the one checked. Pure; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace et {

struct UrlParts {
  std::wstring Scheme;  // lower case
  std::wstring Host;    // without brackets
  unsigned Port = 0;
  std::wstring Path;    // path and query, "/" at least
  bool https() const { return Scheme == L"https"; }
};

// Nothing when `url` is not an absolute URL with a host.
std::optional<UrlParts> SplitUrl(std::string_view url);

// `location` (a redirect's target: absolute, scheme-relative, absolute path or relative path)
// made absolute against `base`.
std::string ResolveUrl(std::string_view base, std::string_view location);

}  // namespace et
