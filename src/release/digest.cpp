/*
 * Turns digests into hash text and back, the high four bits of each byte first in both directions,
 * so digests and their texts sort in the same order.
 */
#include "release/digest.h"

#include <ostream>

namespace et {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<Digest> Digest::FromHex(std::string_view text) {
  // The exact length lets the loop index text without further bounds checks.
  if (text.size() != 2 * kSize) return std::nullopt;
  Digest d;
  for (size_t i = 0; i < kSize; ++i) {
    int hi = Nibble(text[2 * i]), lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a3" gives 10 and 3, and 10 << 4 | 3 is 163, the byte 0xA3.
    d.b_[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

void Digest::AppendHex(std::string& out) const {
  for (uint8_t b : b_) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

std::string Digest::Hex() const {
  std::string out;
  out.reserve(2 * kSize);
  AppendHex(out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Digest& d) { return os << d.Hex(); }

}  // namespace et
