#include "base/net/url_parts_winhttp.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cwctype>

#include "base/os/windows/wide.h"

namespace et {

std::optional<UrlParts> SplitUrl(std::string_view url) {
  std::wstring w = WidenUtf8(url);
  // An IPv6 literal ("[::1]") is set aside while the system parses the rest and put back after:
  // some versions of the parser (Wine's) take the host for "[" and lose the port.
  std::wstring literal;
  if (size_t start = w.find(L"://"); start != std::wstring::npos) {
    const size_t end = std::min(w.find_first_of(L"/?#", start + 3), w.size());
    const size_t open = w.find(L'[', start + 3);
    if (open < end) {
      const size_t close = w.find(L']', open);
      if (close == std::wstring::npos || close > end || close == open + 1) return std::nullopt;
      literal = w.substr(open + 1, close - open - 1);
      w.replace(open, close - open + 1, L"ipv6");
    }
  }
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (w.empty() || !::WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c) || c.dwHostNameLength == 0)
    return std::nullopt;
  UrlParts p;
  p.Scheme.assign(c.lpszScheme, c.dwSchemeLength);
  std::transform(p.Scheme.begin(), p.Scheme.end(), p.Scheme.begin(), [](wchar_t ch) { return std::towlower(ch); });
  p.Host.assign(c.lpszHostName, c.dwHostNameLength);
  if (!literal.empty()) {
    if (p.Host != L"ipv6") return std::nullopt;
    p.Host = literal;
  }
  p.Port = c.nPort;
  p.Path.assign(c.lpszUrlPath ? c.lpszUrlPath : L"", c.dwUrlPathLength);
  p.Path.append(c.lpszExtraInfo ? c.lpszExtraInfo : L"", c.dwExtraInfoLength);
  if (p.Path.empty() || p.Path.front() != L'/') p.Path.insert(0, L"/");
  return p;
}

std::string ResolveUrl(std::string_view base, std::string_view location) {
  size_t colon = location.find(':');
  size_t slash = location.find('/');
  // "scheme:..." with the colon before any "/": already absolute.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::string(location);
  size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) return std::string(base.substr(0, schemeEnd + 1)) + std::string(location);
  size_t hostEnd = base.find_first_of("/?#", schemeEnd + 3);
  std::string origin(base.substr(0, hostEnd == std::string_view::npos ? base.size() : hostEnd));
  if (location.starts_with("/")) return origin + std::string(location);
  // Relative to the base's folder: its path up to the last "/", without query or fragment.
  std::string_view path = hostEnd == std::string_view::npos ? std::string_view("/") : base.substr(hostEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') path = "/";
  path = path.substr(0, path.rfind('/') + 1);
  return origin + std::string(path) + std::string(location);
}

}  // namespace et
