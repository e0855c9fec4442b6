// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding required).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace et {

std::string EncodeBase64(std::span<const uint8_t> data);
// Line breaks ("\r", "\n") inside the text are skipped; anything else outside the alphabet,
// missing padding or bits set after the last character is an error.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace et
