/*
 * Converts between UTF-8 bytes and code points, and lower-cases text by decoding, mapping and
 * encoding one character at a time. The width stored by the decoder moves ToLowerUnicode forward:
 * the full sequence length on success, 1 on failure.
 */
#include "base/text/utf8.h"

#include "base/text/unicode.h"

namespace et {

char32_t DecodeUtf8(std::string_view s, size_t* width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  *width = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t c;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) { n = 2; c = c0 & 0x1F; min = 0x80; }
  else if ((c0 & 0xF0) == 0xE0) { n = 3; c = c0 & 0x0F; min = 0x800; }
  else if ((c0 & 0xF8) == 0xF0) { n = 4; c = c0 & 0x07; min = 0x10000; }
  else return kInvalidRune;
  // Checked before the loop, which reads up to s[n - 1].
  if (s.size() < n) return kInvalidRune;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kInvalidRune;
    c = (c << 6) | (b(i) & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, below its minimum of 0x80. The width is still 1,
  // so only the lead byte is skipped.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalidRune;
  *width = n;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    char32_t c = DecodeUtf8(s.substr(i), &w);
    // Width 1 marks a bad byte; a genuine U+FFFD (EF BF BD) has width 3 and is re-encoded below.
    if (c == kInvalidRune && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];
    } else if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    } else {
      AppendUtf8(out, ToLowerRune(c));
    }
    i += w;
  }
  return out;
}

}  // namespace et
