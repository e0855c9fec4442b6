/*
 * Checks that key generation writes a matching private and public file, that it refuses to replace
 * either one, and that the two readers reject malformed keys. The fixture makes one pair before
 * each test, so tests compare against it or generate a second pair under another name. Failures
 * are expected as error results, and the files on disk are then examined.
 */
#include "keys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "publish_fixture.h"
#include "release/channel.h"
#include "release/sign.h"

namespace et::testing_publish {
namespace {

using KeysTest = PublishTest;  // SetUp made Path("key").key and .pub

TEST_F(KeysTest, KeygenWritesAPrivateSeedAndTheLauncherKeyFormat) {
  std::string key = ReadText(KeyFile()), pub = ReadText(PubFile());
  // 32 bytes need 11 base64 groups of 4 characters, 44 in all, and the newline makes 45.
  ASSERT_EQ(key.size(), 45u);
  ASSERT_EQ(pub.size(), 45u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(pub.back(), '\n');

  auto seed = DecodeBase64(key.substr(0, 44));
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->size(), 32u);
  auto parsed = ParsePublicKey(pub);  // exactly what the launcher does with its built-in key
  ASSERT_TRUE(parsed.has_value());
  // Deriving the public key from the seed proves that the two files belong together, not just that
  // each parses.
  EXPECT_EQ(*parsed, PublicKeyFromSeed(*seed).value());

#ifndef _WIN32  // Windows files have no POSIX modes
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(PubFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST_F(KeysTest, TwoKeygensGiveDifferentKeys) {
  ASSERT_TRUE(GenerateKeyPair(Path("other")).has_value());
  EXPECT_NE(ReadText(Path("other.key")), ReadText(KeyFile()));
}

TEST_F(KeysTest, KeygenNeverOverwritesEitherFile) {
  // The snapshot holds the bytes of both key files, so a rewrite of either half would show.
  auto before = Snapshot(root_);
  EXPECT_FALSE(GenerateKeyPair(Path("key")).has_value());
  EXPECT_EQ(Snapshot(root_), before);

  // Only the public half exists: the private one is not created either.
  std::string lone = Path("lone");
  ASSERT_TRUE(WriteFileAtomic(lone + ".pub", "x\n").has_value());
  EXPECT_FALSE(GenerateKeyPair(lone).has_value());
  EXPECT_FALSE(fs::exists(lone + ".key"));
  EXPECT_EQ(ReadText(lone + ".pub"), "x\n");
}

TEST_F(KeysTest, KeyFilesOfTheWrongFormAreRefused) {
  struct Case {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"not base64", "not a key at all\n"},
      {"31 bytes", EncodeBase64(std::vector<uint8_t>(31, 7)) + "\n"},
      {"33 bytes", EncodeBase64(std::vector<uint8_t>(33, 7)) + "\n"},
      {"64-byte secret key", EncodeBase64(std::vector<uint8_t>(64, 7)) + "\n"},
  };
  // Both 31 and 33 bytes encode to 44 characters, just like a valid 32-byte key, so text length
  // cannot tell them apart: the readers have to check the decoded size.
  for (const Case& c : cases) {
    std::string path = Path(std::string("bad-") + c.Name);
    ASSERT_TRUE(WriteFileAtomic(path, c.Text).has_value());
    auto seed = ReadPrivateSeed(path);
    ASSERT_FALSE(seed.has_value()) << c.Name;
    EXPECT_NE(seed.error().message().find(path), std::string::npos) << seed.error().message();
    EXPECT_FALSE(ReadPublicKey(path).has_value()) << c.Name;
  }
  EXPECT_FALSE(ReadPrivateSeed(Path("missing.key")).has_value());
  // Surrounding white space is fine, as for the launcher's key.
  ASSERT_TRUE(WriteFileAtomic(Path("spaced.key"), "  " + ReadText(KeyFile()) + "\n").has_value());
  EXPECT_TRUE(ReadPrivateSeed(Path("spaced.key")).has_value());
}

}  // namespace
}  // namespace et::testing_publish
