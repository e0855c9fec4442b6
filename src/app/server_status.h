// Reading the game server's status reply. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace et {

// Only the first this many bytes of a status reply are read.
inline constexpr int64_t kStatusReadLimit = 4096;

// The account URL without one trailing "/", then "/v1/status".
std::string StatusURL(std::string_view account);

// The players online when the reply's first JSON value, within its first kStatusReadLimit bytes,
// is {"gameServer": {"online": true, "players": N}}; nothing for every other reply (offline,
// undecodable, cut off by the limit, a count outside PlayerCountInRange).
std::optional<int64_t> PlayersOnline(std::string_view body);

// A player count a reply may give: 0 to 2^31-1. Anything else marks the reply malformed.
bool PlayerCountInRange(int64_t players);

}  // namespace et
