#include "base/text/unicode.h"

#include <initializer_list>

#include <gtest/gtest.h>

#include "base/text/utf8.h"

namespace et {
namespace {

// The character properties come from ICU on Linux and from the system on Windows: both must
// give the same answers for the characters the engine meets in keys, paths and log texts.
TEST(Unicode, LowerCasingIsSimpleAndOneToOne) {
  struct Case {
    char32_t In, Out;
  } cases[] = {
      {U'A', U'a'},         {U'z', U'z'},         {U'É', U'é'},
      {U'Σ', U'σ'},         {U'Ж', U'ж'},
      {U'ß', U'ß'},         {0x1E9E, U'ß'},       // capital sharp s
      {0x10400, 0x10428},                          // Deseret, above the 16-bit range
      {U'日', U'日'},       {U'1', U'1'},         {0xE000, 0xE000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<uint32_t>(ToLowerRune(c.In)), static_cast<uint32_t>(c.Out)) << std::hex << static_cast<uint32_t>(c.In);
  EXPECT_EQ(ToLowerUnicode("ÉTÉ/Data\xff.PAK"), "été/data\xff.pak");
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : std::initializer_list<char32_t>{0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                                                    0x2028, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(IsWhiteSpaceRune(c)) << std::hex << static_cast<uint32_t>(c);
  // Zero-width space and joiner, the byte order mark and the Mongolian vowel separator are not.
  for (char32_t c : std::initializer_list<char32_t>{0x41, 0x1C, 0x200B, 0x200D, 0xFEFF, 0x180E})
    EXPECT_FALSE(IsWhiteSpaceRune(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(Unicode, PrintableExcludesControlsFormatsSeparatorsAndPrivateUse) {
  for (char32_t c : std::initializer_list<char32_t>{U'a', U'É', U'日', U'€', U'!', U'\u0301', 0x1F600, 0x10400})
    EXPECT_TRUE(IsPrintableRune(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : std::initializer_list<char32_t>{0x00, 0x1B, 0x7F, 0x85, 0x20, 0xA0, 0x2028, 0x200B, 0x202E, 0xFEFF,
                                                    0xE000, 0xE0001, 0xF0000})
    EXPECT_FALSE(IsPrintableRune(c)) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace et
