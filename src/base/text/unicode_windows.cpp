#include "base/text/unicode.h"

#include <windows.h>

namespace et {
namespace {

// UTF-16 of one code point; returns the number of units.
int ToUtf16(char32_t c, wchar_t out[2]) {
  if (c < 0x10000) {
    out[0] = static_cast<wchar_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 + (c >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

bool PrivateUse(char32_t c) { return (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000; }

// The format characters above the Basic Multilingual Plane, which the system's character types
// (one UTF-16 unit at a time) cannot tell.
bool SupplementaryFormat(char32_t c) {
  return c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  // The capital sharp s, younger than some systems' tables.
  if (c == 0x1E9E) return 0xDF;
  wchar_t in[2], out[2];
  int n = ToUtf16(c, in);
  // The invariant locale's mapping is the simple one-to-one mapping, the same in every language.
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0);
  if (m != n) return c;
  if (n == 1) return out[0];
  if (out[0] < 0xD800 || out[0] > 0xDBFF || out[1] < 0xDC00 || out[1] > 0xDFFF) return c;
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
}

bool IsPrintableRune(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || PrivateUse(c) || (c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0x10000) return !SupplementaryFormat(c);
  wchar_t w = static_cast<wchar_t>(c);
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &w, 1, &type)) return false;
  // Control and format characters are C1_CNTRL; separators are C1_SPACE.
  return (type & C1_DEFINED) && !(type & (C1_CNTRL | C1_SPACE));
}

bool IsWhiteSpaceRune(char32_t c) {
  // The White_Space property: a closed list that no Unicode version has changed since 6.3.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace et
