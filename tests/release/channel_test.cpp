/*
 * Checks how a signed channel descriptor is opened, and that its checks run in a fixed order: the
 * envelope is decoded, the signature is verified over the exact payload bytes, and only then is
 * the payload parsed and its hashes and executable path checked. Most tests build a JSON payload,
 * sign it with a key derived from a fixed seed, wrap it in an envelope and compare the error with
 * the one that belongs to that stage. The rest cover the encoder, public key parsing, storage keys
 * and Ed25519 signing itself.
 */
#include "release/channel.h"

#include <string>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "release/sign.h"
#include "support/files.h"

namespace et {
namespace {

// Two different well-formed hashes, so that a test can tell the manifest's from the launcher's if
// they were ever swapped.
const std::string kH1(64, 'a');
const std::string kH2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";


// Consecutive bytes from `first`: Seed(1) is 1 to 32, Seed(7) is 7 to 38. Different starts give
// different keys, and the same start gives the same key on each run.
Bytes Seed(uint8_t first) {
  Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

class OpenChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pub = PublicKeyFromSeed(seed_);
    ASSERT_TRUE(pub.has_value());
    pub_ = *pub;
  }

  // Signs the bytes exactly as given, with no normalising of the JSON. Tests can thus pair a
  // signature with a payload it was not made for.
  Bytes Signature(std::string_view payload, const Bytes& seed) {
    auto sig = SignEd25519(seed, B(payload));
    EXPECT_TRUE(sig.has_value());
    return sig.value_or(Bytes{});
  }
  // The stored form of `payload`, signed with the test key (or another seed).
  Bytes Stored(std::string_view payload) { return Stored(payload, seed_); }
  // Wraps payload and signature without checking either, so malformed payloads can be given a
  // valid signature.
  Bytes Stored(std::string_view payload, const Bytes& seed) {
    return B(EncodeEnvelope(B(payload), Signature(payload, seed)));
  }
  // The usual path: signed and opened with the matching key, so any failure comes from the
  // payload.
  Result<Channel> Open(std::string_view payload) { return OpenChannel(Stored(payload), pub_); }

  // `extra` goes after the last member and must start with a comma. When it repeats a key, the
  // later value is the one the tests expect to count, which is how they replace a good
  // "executable" or "published" without building a new payload.
  static std::string Payload(std::string_view extra = "", std::string_view manifestHash = kH1) {
    return R"({"channel": "live", "version": "1.2", "published": "2025-03-01T18:00:00Z", "manifest": {"sha256": ")" +
           std::string(manifestHash) + R"(", "size": 812}, "executable": "bin/game.exe")" + std::string(extra) + "}";
  }

  // Sets every member, with values that are hard to carry through JSON: a time with a fraction and
  // an offset, quotes, angle brackets, an ampersand and a line break.
  static Channel Full() {
    Channel c;
    c.Channel = "live";
    c.Version = "1.4.0";
    c.Build = "b1234";
    c.Published = *Instant::Parse("2025-03-01T19:00:00.5+01:00");
    c.Manifest = {kH1, 4242};
    c.HasLauncher = true;
    c.Launcher = {"0.3.4", {kH2, 123456}};
    c.AccountURL = "https://account.example";
    c.Executable = "bin/game.exe";
    c.Arguments = {"-windowed", "a \"b\""};
    c.Notes = "Fixes <everything> & more\nsecond line";
    return c;
  }

  Bytes seed_ = Seed(1);
  Bytes pub_;
};

// The text is the same for a wrong key, a changed payload or a bad length, and it is matched in
// full, so no detail of the failed check may be added to it.
void ExpectBadSignature(const Result<Channel>& got) {
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrBadSignature)) << got.error().message();
  EXPECT_EQ(got.error().message(), "signature du canal invalide");
}

// The message must be the fixed prefix followed by the cause's own text, so the cause has to be
// kept, not just its wording.
void ExpectUnreadable(const Result<Channel>& got) {
  ASSERT_FALSE(got.has_value());
  const Error& err = got.error();
  ASSERT_TRUE(err.cause()) << err.message();
  EXPECT_EQ(err.message(), "canal illisible : " + err.cause().message());
  EXPECT_FALSE(Is(err, ErrBadSignature));
}

TEST_F(OpenChannelTest, EncodedDescriptorOpensToTheSameRecord) {
  Channel want = Full();
  auto got = Open(EncodeChannel(want));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Channel, want.Channel);
  EXPECT_EQ(got->Version, want.Version);
  EXPECT_EQ(got->Build, want.Build);
  EXPECT_TRUE(got->Published.SamePoint(want.Published));
  // SamePoint would also accept the same instant written in UTC. Format shows that the offset and
  // the fraction survive as well.
  EXPECT_EQ(got->Published.Format(), "2025-03-01T19:00:00.5+01:00");
  EXPECT_EQ(got->Manifest.SHA256, want.Manifest.SHA256);
  EXPECT_EQ(got->Manifest.Size, want.Manifest.Size);
  EXPECT_TRUE(got->HasLauncher);
  EXPECT_EQ(got->Launcher.Version, want.Launcher.Version);
  EXPECT_EQ(got->Launcher.Blob.SHA256, want.Launcher.Blob.SHA256);
  EXPECT_EQ(got->Launcher.Blob.Size, want.Launcher.Blob.Size);
  EXPECT_EQ(got->AccountURL, want.AccountURL);
  EXPECT_EQ(got->Executable, want.Executable);
  EXPECT_EQ(got->Arguments, want.Arguments);
  EXPECT_EQ(got->Notes, want.Notes);
}

TEST_F(OpenChannelTest, EncoderLeavesOutEmptyOptionalMembers) {
  // Version and Published are left empty on purpose: they are not optional, so the encoder writes
  // them all the same, and the unset instant must come back as zero.
  Channel c;
  c.Channel = "live";
  c.Manifest = {kH1, 1};
  c.Executable = "game";
  std::string text = EncodeChannel(c);
  for (const char* key : {"\"build\"", "\"launcher\"", "\"accountUrl\"", "\"arguments\"", "\"notes\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
  for (const char* key : {"\"channel\"", "\"version\"", "\"published\"", "\"manifest\"", "\"executable\""})
    EXPECT_NE(text.find(key), std::string::npos) << key << " missing in " << text;
  auto got = Open(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->HasLauncher);
  EXPECT_TRUE(got->Published.IsZero());
}

// Pairs the same payloads with a wrong and a right key. Under the wrong key, text that is not JSON
// gives the same error as a good descriptor, which shows that parsing had not begun.
TEST_F(OpenChannelTest, SignatureIsCheckedBeforeThePayloadIsRead) {
  // Signed with another key: the payload is never looked at, even when it is not JSON.
  ExpectBadSignature(OpenChannel(Stored("not json at all", Seed(7)), pub_));
  ExpectBadSignature(OpenChannel(Stored(Payload(), Seed(7)), pub_));
  // Signed with the right key, the same payloads are read.
  ExpectUnreadable(Open("not json at all"));
  EXPECT_TRUE(Open(Payload()).has_value());
}

TEST_F(OpenChannelTest, AnyChangeToTheSignedBytesBreaksTheSignature) {
  const std::string payload = Payload();
  const Bytes sig = Signature(payload, seed_);
  std::string reordered = R"({"version": "1.2", "channel": "live", "published": "2025-03-01T18:00:00Z", "manifest": {"sha256": ")" +
                          kH1 + R"(", "size": 812}, "executable": "bin/game.exe"})";
  // The first three mean the same as the original to a JSON reader, and the last lacks its closing
  // brace. All four must fail in the same way, since the signature covers bytes, not meaning.
  for (const std::string& changed : {payload + " ", " " + payload, reordered, payload.substr(0, payload.size() - 1)}) {
    ExpectBadSignature(OpenChannel(B(EncodeEnvelope(B(changed), sig)), pub_));
  }
  // The control: the untouched pair opens, so the refusals above come from the changes alone.
  ASSERT_TRUE(OpenChannel(B(EncodeEnvelope(B(payload), sig)), pub_).has_value());

  Bytes flipped = sig;
  // One bit in the first half of the signature, the part that holds R.
  flipped[10] ^= 0x01;
  ExpectBadSignature(OpenChannel(B(EncodeEnvelope(B(payload), flipped)), pub_));

  // S + L, the group order: an equivalent but non-canonical signature.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The second half of the signature is the number S, little-endian, and adding L to it leaves the
  // verification equation true. Ed25519 requires S to be below L, so a verifier that skipped this
  // range check would accept a second signature for the same payload.
  Bytes malleable = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds byte by byte from the lowest: 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1.
    // The sum is at most 255 + 255 + 1, so the carry never exceeds 1.
    unsigned v = malleable[32 + i] + kL[i] + carry;
    malleable[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // S is below L, and L is just above 2^252, so the sum fits in 32 bytes. A carry left over would
  // mean that the signature built here is not S + L.
  ASSERT_EQ(carry, 0u);
  ExpectBadSignature(OpenChannel(B(EncodeEnvelope(B(payload), malleable)), pub_));
}

TEST_F(OpenChannelTest, KeyOrSignatureOfTheWrongLengthIsABadSignature) {
  const Bytes data = Stored(Payload());
  // resize cuts the real key or pads it with zeros. With 33 and 64 the first 32 bytes are the
  // correct key, so a check that ignored the excess would wrongly pass.
  for (size_t n : {0, 31, 33, 64}) {
    Bytes key = pub_;
    key.resize(n, 0);
    SCOPED_TRACE(n);
    ExpectBadSignature(OpenChannel(data, key));
  }
  const std::string payload = Payload();
  Bytes sig = Signature(payload, seed_);
  for (size_t n : {0, 63, 65}) {
    Bytes s = sig;
    s.resize(n, 0);
    SCOPED_TRACE(n);
    ExpectBadSignature(OpenChannel(B(EncodeEnvelope(B(payload), s)), pub_));
  }
  // A wrong key also fails on a payload that is not JSON: still no parsing.
  ExpectBadSignature(OpenChannel(Stored("{"), Bytes{}));
}

TEST_F(OpenChannelTest, UnreadableEnvelopeComesFirst) {
  const Bytes stored = Stored(Payload());
  const std::string good(stored.begin(), stored.end());
  // The last case holds a valid envelope and signature followed by stray text. It must still be
  // unreadable, as the whole input has to be one JSON value.
  const std::string cases[] = {
      "",
      "[]",
      R"({"payload": 12, "signature": ""})",
      R"({"payload": "bm90IGJhc2U2NA", "signature": ""})",  // missing padding
      R"({"payload": "@@@@", "signature": ""})",
      good + " x",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ExpectUnreadable(OpenChannel(B(text), pub_));
    ExpectUnreadable(OpenChannel(B(text), Bytes{}));  // before the key length is looked at
  }
  // Trailing white space and unknown members are fine.
  EXPECT_TRUE(OpenChannel(B(good + " \n"), pub_).has_value());
}

TEST_F(OpenChannelTest, SignedPayloadThatIsNotADescriptorIsUnreadable) {
  // All of these carry a valid signature, so the refusal comes from the parser: a payload that is
  // no object, a member of the wrong type, or text after the end.
  for (const std::string& payload : {std::string("[]"), std::string(""), Payload(R"(, "published": "yesterday")"),
                                     Payload(R"(, "manifest": {"size": 1.5})"), Payload(R"(, "arguments": "a")"),
                                     Payload(R"(, "launcher": "x")"), Payload() + "}"}) {
    SCOPED_TRACE(payload);
    ExpectUnreadable(Open(payload));
  }
}

TEST_F(OpenChannelTest, LauncherNullOrAbsentMeansNone) {
  for (const std::string& payload : {Payload(), Payload(R"(, "launcher": null)")}) {
    auto got = Open(payload);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->HasLauncher);
  }
  // In the JSON the launcher's hash and size sit next to its version; in the record they are
  // grouped under Blob.
  auto got = Open(Payload(R"(, "launcher": {"version": "0.4", "sha256": ")" + kH2 + R"(", "size": 77})"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->HasLauncher);
  EXPECT_EQ(got->Launcher.Version, "0.4");
  EXPECT_EQ(got->Launcher.Blob.SHA256, kH2);
  EXPECT_EQ(got->Launcher.Blob.Size, 77);
}

TEST_F(OpenChannelTest, HashesMustBeHashText) {
  // Only one group of six letters is upper case: a single such character is enough to refuse a
  // hash.
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // An empty launcher object is not the same as none: it counts as a launcher whose hash is empty,
  // so it fails here, while null is accepted above.
  const std::string payloads[] = {
      Payload("", upper),
      Payload("", kH1.substr(0, 63)),
      Payload("", kH1 + "a"),
      Payload("", ""),
      Payload(R"(, "launcher": {})"),
      Payload(R"(, "launcher": {"version": "1", "sha256": ")" + upper + R"(", "size": 1})"),
      // The hash check comes before the executable's path check.
      Payload(R"(, "executable": "../evil")", upper),
  };
  for (const std::string& payload : payloads) {
    auto got = Open(payload);
    ASSERT_FALSE(got.has_value()) << payload;
    EXPECT_EQ(got.error().message(), "canal : empreinte invalide");
    // The payload parsed correctly, so there is no underlying error to attach, unlike the
    // unreadable cases.
    EXPECT_FALSE(got.error().cause());
  }
}

TEST_F(OpenChannelTest, ExecutableMustBeAManifestPath) {
  // Leaves out both the executable and the manifest's size. The error is about the executable, so
  // a missing one reads as an empty path and is refused just like an explicit "".
  std::string noExecutable = R"({"channel": "live", "manifest": {"sha256": ")" + kH1 + R"("}})";
  struct Case {
    std::string Payload;
    std::string Want;
  } cases[] = {
      {noExecutable, R"(chemin refusé dans le manifeste : "")"},
      {Payload(R"(, "executable": "")"), R"(chemin refusé dans le manifeste : "")"},
      {Payload(R"(, "executable": "C:/game.exe")"), R"(chemin refusé dans le manifeste : "C:/game.exe")"},
      {Payload(R"(, "executable": ".patch/x")"), R"(chemin refusé dans le manifeste : ".patch/x")"},
  };
  for (const Case& tc : cases) {
    auto got = Open(tc.Payload);
    ASSERT_FALSE(got.has_value()) << tc.Payload;
    EXPECT_EQ(got.error().message(), tc.Want);
  }
}

TEST_F(OpenChannelTest, KeysMatchInAnyLetterCaseAndUnknownOnesAreIgnored) {
  // Covers nested members too, and an unknown one at each of two levels, so neither the matching
  // nor the skipping may stop at the top object.
  std::string payload = R"({"Channel": "beta", "PUBLISHED": "2025-03-01T18:00:00Z", "VERSION": "2", "colour": "red",
    "Manifest": {"SHA256": ")" + kH1 + R"(", "Size": 5, "extra": true}, "Executable": "game",
    "accounturl": "https://a.example", "Launcher": {"Version": "9", "Sha256": ")" + kH2 + R"(", "SIZE": 3}})";
  auto got = Open(payload);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Channel, "beta");
  EXPECT_EQ(got->Version, "2");
  EXPECT_EQ(got->Published.Format(), "2025-03-01T18:00:00Z");
  EXPECT_EQ(got->Manifest.SHA256, kH1);
  EXPECT_EQ(got->Manifest.Size, 5);
  EXPECT_EQ(got->Executable, "game");
  EXPECT_EQ(got->AccountURL, "https://a.example");
  EXPECT_TRUE(got->HasLauncher);
  EXPECT_EQ(got->Launcher.Version, "9");
  EXPECT_EQ(got->Launcher.Blob.Size, 3);

  // The envelope's keys too.
  std::string envelope = R"({"Payload": ")" + EncodeBase64(B(Payload())) + R"(", "SIGNATURE": ")" +
                         EncodeBase64(Signature(Payload(), seed_)) + R"("})";
  EXPECT_TRUE(OpenChannel(B(envelope), pub_).has_value());
}

TEST(ParsePublicKey, DecodesBase64OfExactly32Bytes) {
  const Bytes key = Seed(100);
  const std::string text = EncodeBase64(key);
  // 32 bytes make eleven groups of four characters, the last one padded with a single "=". 31 and
  // 33 bytes also give 44 characters, so the length of the text proves nothing and the decoded
  // length must be checked.
  ASSERT_EQ(text.size(), 44u);
  // White space around the text is accepted, and so is a line break inside it, as in a wrapped
  // file. A space inside is refused in the list below.
  for (const std::string& ok : {text, text + "\n", "  " + text + " \r\n", "\t" + text.substr(0, 20) + "\n" + text.substr(20)}) {
    auto got = ParsePublicKey(ok);
    ASSERT_TRUE(got.has_value()) << ok;
    EXPECT_EQ(*got, key);
  }
  const std::string bad[] = {
      "",
      "\n",
      text.substr(0, 43),
      text + "=",
      text.substr(0, 43) + "A=",
      EncodeBase64(Bytes(31, 7)),
      EncodeBase64(Bytes(33, 7)),
      text.substr(0, 10) + " " + text.substr(10),
      text.substr(0, 42) + "==",
  };
  for (const std::string& b : bad) {
    auto got = ParsePublicKey(b);
    ASSERT_FALSE(got.has_value()) << b;
    EXPECT_EQ(got.error().message(), "clé publique invalide (Ed25519 en base64 attendue)");
    EXPECT_FALSE(got.error().cause());
  }
}

TEST(StorageKeys, NameChannelsAndLaunchersAsGiven) {
  EXPECT_EQ(ChannelKey("live"), "channels/live.json");
  // The name goes into the key as it is: the space is not escaped.
  EXPECT_EQ(ChannelKey("a b"), "channels/a b.json");
  EXPECT_EQ(LauncherKey(kH2), "launcher/" + kH2 + ".exe");
}

Bytes Hex(std::string_view h) {
  Bytes out;
  // Takes two digits at a time. Testing i + 1 avoids the wrap of size() - 1 on empty text, and a
  // lone last digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SignEd25519, MatchesThePureEd25519TestVector) {
  // RFC 8032, section 7.1, test 2.
  Bytes seed = Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto pub = PublicKeyFromSeed(seed);
  ASSERT_TRUE(pub.has_value());
  // Fixed expected values show that the keys and signatures agree with the standard; signing and
  // opening with the same library could not reveal a shared mistake.
  EXPECT_EQ(*pub, Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  auto sig = SignEd25519(seed, Hex("72"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig, Hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  // A seed one byte short or long is an error, not cut or padded to 32 bytes.
  EXPECT_FALSE(SignEd25519(Bytes(31), Hex("72")).has_value());
  EXPECT_FALSE(PublicKeyFromSeed(Bytes(33)).has_value());
}

}  // namespace
}  // namespace et
