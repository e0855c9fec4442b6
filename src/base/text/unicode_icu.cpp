/*
 * Answers each question with a stateless ICU lookup on a single code point.
 */
#include "base/text/unicode.h"

#include <cstdint>

#include <unicode/uchar.h>

namespace et {

char32_t ToLowerRune(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

bool IsPrintableRune(char32_t c) {
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  // Each general category is one bit, so one AND tests all five groups: "A" (Lu) matches the L
  // mask, a space (Zs) none.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0;
}

bool IsWhiteSpaceRune(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace et
