/*
 * Converts bytes to padded Base64 text and back, both directions sharing one alphabet string.
 * Encoding takes three bytes at a time as a 24-bit number and cuts it into four 6-bit indices,
 * then pads what remains. Decoding looks each symbol up in a table derived from the alphabet,
 * gathers four of them and emits three bytes. It accepts one spelling per byte sequence, apart
 * from line breaks, and its errors give the offset in the original text wherever a particular byte
 * is at fault.
 */
#include "base/encoding/base64.h"

#include <array>

namespace et {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time: the entry for a symbol is its index, and -1 marks each byte
// outside the alphabet, '=' included.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error BadByte(size_t pos) { return Errorf("base64 illisible : octet invalide à la position {}", pos); }

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes make (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte fills a symbol and two bits of the next, whose low four bits stay zero. 0x4D gives
  // indices 19 and 16, hence "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // Groups of four symbols; `pos` keeps each symbol's offset in `text` for error messages.
  uint32_t quad[4];
  size_t pos[4];
  size_t n = 0;
  size_t i = 0;
  // Advances the shared index `i`, so the main loop and the padding checks consume the same
  // stream. `at` is left untouched at the end of the text.
  auto next = [&](size_t* at) -> int {  // next byte that is not a line break, or -1 at the end
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    if (i == text.size()) return -1;
    *at = i;
    return static_cast<unsigned char>(text[i++]);
  };
  for (;;) {
    size_t at = 0;
    int c = next(&at);
    if (c < 0) break;
    if (c == '=') {
      // Padding ends the text: "xx==" or "xxx=", then only line breaks.
      if (n < 2) return Fail(BadByte(at));
      if (n == 2) {
        // Preset to the end of the text, so that a missing second '=' is reported there.
        size_t at2 = text.size();
        if (next(&at2) != '=') return Fail(BadByte(at2));
      }
      size_t extra = 0;
      if (next(&extra) >= 0) return Fail(BadByte(extra));
      // Leftover bits must be zero, as the encoder writes them: "TQ==" passes, while "TR=="
      // (second index 17, low bits 0001) would decode to the same byte and is refused.
      if ((n == 2 && (quad[1] & 0x0F) != 0) || (n == 3 && (quad[2] & 0x03) != 0))
        return Fail(Errorf("base64 illisible : bits non nuls après le dernier octet (position {})", pos[n - 1]));
      out.push_back(static_cast<uint8_t>((quad[0] << 2) | (quad[1] >> 4)));
      if (n == 3) out.push_back(static_cast<uint8_t>((quad[1] << 4) | (quad[2] >> 2)));
      return out;
    }
    int8_t v = kDecode[static_cast<size_t>(c)];
    if (v < 0) return Fail(BadByte(at));
    quad[n] = static_cast<uint32_t>(v);
    pos[n] = at;
    if (++n == 4) {
      uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<uint8_t>(w >> 16));
      out.push_back(static_cast<uint8_t>(w >> 8));
      out.push_back(static_cast<uint8_t>(w));
      n = 0;
    }
  }
  // The text ended inside a group without padding. Empty text never gets here with n above 0 and
  // decodes to no bytes.
  if (n != 0) return Fail(Errorf("base64 illisible : texte tronqué (remplissage manquant)"));
  return out;
}

}  // namespace et
