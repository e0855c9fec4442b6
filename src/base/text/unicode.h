// Unicode character properties the engine needs: simple lower-casing, which characters print,
// and white space. The only place that asks the platform's Unicode tables (ICU on Linux, the
// system's own on Windows), so that the rest of the engine stays portable. Safe from any thread.
#pragma once

namespace et {

// The simple (one-to-one) lower-case mapping; `c` itself when it has none.
char32_t ToLowerRune(char32_t c);

// Letters, marks, numbers, punctuation and symbols; false for separators, control and format
// characters, private-use, surrogate and unassigned code points.
bool IsPrintableRune(char32_t c);

// The Unicode White_Space property.
bool IsWhiteSpaceRune(char32_t c);

}  // namespace et
