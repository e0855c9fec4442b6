/*
 * Checks EncodeBase64 and DecodeBase64 against each other and against fixed text. Encoding returns
 * a plain string, while decoding returns a result that holds either bytes or an error, so the
 * tests assert success before they dereference it. Decoding skips line breaks but is strict about
 * padding, alphabet and leftover bits.
 */
#include "base/encoding/base64.h"

#include <gtest/gtest.h>

namespace et {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesKnownVectors) {
  struct Case {
    const char* Plain;
    const char* Text;
  };
  const Case cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(Bytes(c.Plain)), c.Text);
    auto d = DecodeBase64(c.Text);
    ASSERT_TRUE(d) << c.Text;
    EXPECT_EQ(*d, Bytes(c.Plain));
  }
}

TEST(Base64, UsesTheStandardAlphabetForEveryByte) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = EncodeBase64(all);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // The bits 11111011 11111111 split into 62, 63 and 1111 padded to 60, which gives '+', '/' and
  // '8': both symbols that differ in the URL alphabet.
  EXPECT_EQ(EncodeBase64(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
  // Lengths 0 to 256 cover the three possible remainders modulo 3, and so groups with no, one and
  // two '=' signs.
  for (size_t n = 0; n <= all.size(); ++n) {
    std::span<const uint8_t> part(all.data(), n);
    auto d = DecodeBase64(EncodeBase64(part));
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(*d, std::vector<uint8_t>(part.begin(), part.end()));
  }
}

TEST(Base64, SkipsLineBreaksAnywhere) {
  const char* cases[] = {"Zm9v\nYmFy", "Zm9v\r\nYmFy\r\n", "\nZ\rm9vYm\nFy", "Zm9vYmFy\n\n"};
  for (const char* c : cases) {
    auto d = DecodeBase64(c);
    ASSERT_TRUE(d) << Quote(c);
    EXPECT_EQ(*d, Bytes("foobar"));
  }
  // A line break may even separate the two padding signs.
  auto padded = DecodeBase64("Zg=\n=\n");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, Bytes("f"));
}

TEST(Base64, RefusesMalformedText) {
  // In "Zh==" the 'h' is 33, or 100001. Its top two bits finish the byte 'f' and the low four must
  // be zero, as in "Zg==".
  const char* cases[] = {
      "Zg",         // padding missing
      "Zm8",        // padding missing
      "Z",          // lone symbol
      "Zg=",        // half the padding
      "Z===",       // too much padding
      "====",       //
      "Zg==Zg==",   // data after padding
      "Zg==\nx",    //
      "Zm9v=",      // padding after a full group
      "Zm 9v",      // space is not a line break
      "Zm9v\t",     //
      "Zm-9",       // URL alphabet
      "Zm_9",       //
      "Zh==",       // bits set after the last byte
      "Zm9=",       //
      "Zm\xc3\xa9", // non-ASCII
  };
  for (const char* c : cases) {
    auto d = DecodeBase64(c);
    EXPECT_FALSE(d) << Quote(c);
    if (!d) {
      EXPECT_NE(d.error().message().find("base64"), std::string::npos);
    }
  }
}

TEST(Base64, ErrorGivesThePositionOfTheBadByte) {
  auto d = DecodeBase64("Zm9v\nY*Fy");
  ASSERT_FALSE(d);
  // The position counts from zero and includes the skipped line break: '*' follows "Zm9v", '\n'
  // and 'Y'.
  EXPECT_NE(d.error().message().find("position 6"), std::string::npos) << d.error().message();
}

}  // namespace
}  // namespace et
