/*
 * Reads IP literals through SystemParseIp, with N matching the 4 or 16 bytes it writes.
 */
#include "base/os/ip_literal.h"

#include <string>

namespace et {
namespace {

template <size_t N>
std::optional<std::array<uint8_t, N>> Parse(bool v6, std::string_view text) {
  std::array<uint8_t, N> out{};
  // The copy supplies the terminating zero that a string_view may lack.
  if (!SystemParseIp(v6, std::string(text).c_str(), out.data())) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text) { return Parse<4>(false, text); }
std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text) { return Parse<16>(true, text); }

}  // namespace et
