#include "base/url_locality.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/url_parts_win.h"
#include "base/wide_win.h"

namespace et {

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Status RequireTlsUnlessLoopback(const std::string& url) {
  auto u = SplitUrl(url);
  if (!u) return Fail(Errorf("{} : adresse inutilisable", Quote(url)));
  if (u->scheme == L"https") return {};
  if (u->scheme == L"http" && IsLoopbackHost(NarrowUtf16(u->host))) return {};
  if (u->scheme == L"http")
    return Fail(Errorf("{} : http en clair accepté seulement pour un stockage sur cette machine (https requis)", Quote(url)));
  return Fail(Errorf("{} : protocole non pris en charge", Quote(url)));
}

}  // namespace et
