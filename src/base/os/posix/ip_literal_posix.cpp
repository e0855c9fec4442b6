/*
 * Reads IP literals with inet_pton, one template serving both families: N is the byte count that
 * goes with the family.
 */
#include "base/os/ip_literal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace et {
namespace {

template <size_t N>
std::optional<std::array<uint8_t, N>> Parse(int family, std::string_view text) {
  std::array<uint8_t, N> out{};
  // 0 means not a literal, -1 an unknown family; both give nullopt.
  if (::inet_pton(family, std::string(text).c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text) { return Parse<4>(AF_INET, text); }
std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text) { return Parse<16>(AF_INET6, text); }

}  // namespace et
