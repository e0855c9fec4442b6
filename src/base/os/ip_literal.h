// IP address literals read by the system's own parser (inet_pton on every system). Pure: nothing
// is resolved or contacted. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace et {

// The four bytes of a dotted IPv4 literal such as "127.0.0.1".
std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text);
// The sixteen bytes of an IPv6 literal such as "::1", without brackets.
std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text);

// The system's parser (each system's backend): the literal `text` as an IPv6 address when `v6`,
// else as an IPv4 one, into `out` (16 or 4 bytes); false when it is not one.
bool SystemParseIp(bool v6, const char* text, void* out);

}  // namespace et
