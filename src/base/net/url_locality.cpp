// The loopback test of url_locality.h, the same on every system.
#include "base/net/url_locality.h"

#include "base/os/ip_literal.h"

namespace et {

// Decides by text alone, with no name lookup: drops one pair of brackets, lowercases ASCII
// letters, then tries "localhost", IPv4 and IPv6 in turn.
bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h == "localhost") return true;
  if (auto v4 = ParseIpv4(h)) return (*v4)[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto v6 = ParseIpv6(h);
  return v6 && *v6 == kLoopback6;
}

}  // namespace et
