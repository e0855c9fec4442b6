// A SHA-256 digest held as its 32 bytes. Every format writes it as hash text (64 lowercase
// hexadecimal digits); records keep the bytes, a quarter of the text's size and without a heap
// block of their own, because a manifest may list millions of them. A plain value: any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace et {

class Digest {
 public:
  static constexpr size_t kSize = 32;

  Digest() = default;  // all zero bytes
  explicit Digest(std::span<const uint8_t, kSize> bytes) { std::memcpy(b_.data(), bytes.data(), kSize); }

  // The digest that hash text names; nothing unless `text` is exactly 64 of "0"-"9" and "a"-"f"
  // (upper-case digits are refused: hash text is compared as text everywhere else).
  static std::optional<Digest> FromHex(std::string_view text);
  std::string Hex() const;
  void AppendHex(std::string& out) const;

  const std::array<uint8_t, kSize>& bytes() const { return b_; }

  friend bool operator==(const Digest&, const Digest&) = default;
  friend auto operator<=>(const Digest&, const Digest&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

// Digests are uniformly spread already: their first bytes make a good hash-table key.
struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.bytes().data(), sizeof h);
    return h;
  }
};

// Test failures and logs show the hash text.
std::ostream& operator<<(std::ostream& os, const Digest& d);

}  // namespace et

template <>
struct fmt::formatter<et::Digest> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const et::Digest& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.Hex(), ctx);
  }
};
