// UTF-8 decoding and Unicode simple lower-casing, character by character.
#pragma once

#include <string>
#include <string_view>

namespace et {

inline constexpr char32_t kInvalidRune = 0xFFFD;

// Decodes the first character of `s`. On invalid or truncated input returns kInvalidRune with
// *width = 1, so callers can step over one bad byte. `s` must not be empty.
char32_t DecodeUtf8(std::string_view s, size_t* width);

void AppendUtf8(std::string& out, char32_t c);

// Lower-cases every character with the Unicode simple lower-case mapping; invalid bytes are
// kept as they are.
std::string ToLowerUnicode(std::string_view s);

}  // namespace et
