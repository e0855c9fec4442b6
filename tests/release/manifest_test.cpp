/*
 * Pins down how release manifests are checked, named in storage, decoded from JSON and encoded
 * again. Bad hash text passes through decoding and is reported by Validate, so those tests build
 * JSON text, while the other Validate tests build records directly. Error messages are compared
 * word for word, which makes the French wording and the order of the checks part of the contract.
 * The last test decodes from a mapped file and expects the same records as from text.
 */
#include "release/manifest.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files/paths.h"
#include "release/hash.h"
#include "support/temp_dir.h"

namespace et {
namespace {

const std::string kH1(64, 'a');
// Neighbouring digits differ, so a shifted or swapped byte shows up, which the uniform kH1 would
// hide.
const std::string kH2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Dereferenced without a check, so both texts must stay valid hashes. They must also stay above
// these lines, since globals in one source file are initialised in order.
const Digest kD1 = *Digest::FromHex(kH1);
const Digest kD2 = *Digest::FromHex(kH2);

TEST(ValidPath, AcceptsRelativeCleanPathsOutsideTheStateFolder) {
  // The rules work on whole path components: "." and ".." are refused inside a longer path, yet
  // "..a" and "c.." pass, and so does "." alone. The state folder is refused as the first
  // component, so "data/.patch/x" and ".patchwork/x" are accepted. Bytes below 0x20 are refused,
  // while 0x7f is not.
  struct Case {
    std::string Path;
    std::optional<std::string> Refused;  // the quoted path in the error, when refused
  } cases[] = {
      {"bin/game.exe", std::nullopt},
      {"a", std::nullopt},
      {".patchwork/x", std::nullopt},
      {"data/.patch/x", std::nullopt},
      {"..a", std::nullopt},
      {"a/..b/c..", std::nullopt},
      {".", std::nullopt},
      {"Données/É.pak", std::nullopt},
      {"", R"("")"},
      {"/bin", R"("/bin")"},
      {"bin\\game.exe", R"("bin\\game.exe")"},
      {"C:/x", R"("C:/x")"},
      {"a:b", R"("a:b")"},
      {"a//b", R"("a//b")"},
      {"a/", R"("a/")"},
      {"./a", R"("./a")"},
      {"a/./b", R"("a/./b")"},
      {"a/.", R"("a/.")"},
      {"a/../b", R"("a/../b")"},
      {"a/..", R"("a/..")"},
      {"..", R"("..")"},
      {"../a", R"("../a")"},
      {"../../a", R"("../../a")"},
      {".patch", R"(".patch")"},
      {".patch/state.json", R"(".patch/state.json")"},
      {"/a\tb", R"("/a\tb")"},
      // Control bytes would reach the file system cut short (NUL) or hidden in file names.
      {std::string("a\0b", 3), R"("a\x00b")"},
      {std::string("\0", 1), R"("\x00")"},
      {"bin/game\n.exe", R"("bin/game\n.exe")"},
      {"a\tb", R"("a\tb")"},
      {"\x1f", R"("\x1f")"},
      {"a\x7f b", std::nullopt},
  };
  for (const Case& tc : cases) {
    auto got = ValidPath(tc.Path);
    if (!tc.Refused) {
      // The streamed message is evaluated when the expectation fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(got.has_value()) << tc.Path << ": " << got.error().message();
      continue;
    }
    // ASSERT leaves the test at once, which keeps the error() calls below from running on a result
    // that holds no error.
    ASSERT_FALSE(got.has_value()) << tc.Path;
    EXPECT_EQ(got.error().message(), "chemin refusé dans le manifeste : " + *tc.Refused);
    EXPECT_FALSE(got.error().cause());
  }
}

// Hash text and the digest held in records accept exactly the same texts, and a digest is
// written back as the very text it was read from.
TEST(ValidHash, AcceptsOnly64LowercaseHexDigitsAndDigestsAgree) {
  for (const std::string& good : {kH1, kH2, std::string(64, '0'), std::string(64, 'f')}) {
    EXPECT_TRUE(ValidHash(good)) << good;
    auto d = Digest::FromHex(good);
    ASSERT_TRUE(d.has_value()) << good;
    EXPECT_EQ(d->Hex(), good);
  }
  // The first two digits "01" become byte 0 and the last two "ef" become byte 31, so the digest
  // keeps the order of the text.
  EXPECT_EQ(kD2.bytes()[0], 0x01);
  EXPECT_EQ(kD2.bytes()[31], 0xef);
  // Apart from the empty, 63-digit and 65-digit texts, these are exactly 64 characters long, so a
  // length check alone would let them through. The last one has a NUL at index 32, which a check
  // that treats the text as a C string would take for its end.
  for (const std::string& bad : {std::string(), kH2.substr(0, 63), kH2 + "0", "A" + kH2.substr(1),
                                 kH2.substr(0, 63) + "F", "g" + kH2.substr(1), " " + kH2.substr(1),
                                 kH2.substr(0, 32) + std::string(1, '\0') + kH2.substr(33)}) {
    EXPECT_FALSE(ValidHash(bad)) << bad;
    EXPECT_FALSE(Digest::FromHex(bad).has_value()) << bad;
  }
}

TEST(StorageKeys, NameManifestsAndChunksByTheirHash) {
  EXPECT_EQ(ManifestKey(kH2), "manifests/" + kH2 + ".json");
  // The folder is the first two hex digits of the hash, here "01", and the file name still carries
  // all 64.
  EXPECT_EQ(ChunkKey(kH2), "chunks/01/" + kH2);
  EXPECT_EQ(ChunkKey(kD2), ChunkKey(kH2));
}

// Builds a file that passes validation as long as its path does: one chunk covers the whole size,
// so the totals agree. A size of 0 gets no chunk, because a chunk of size 0 is itself invalid.
File Good(std::string path, int64_t size = 5) {
  File f{std::move(path), size, kD1, {}};
  if (size > 0) f.Chunks.push_back(Chunk{kD2, size, 3});
  return f;
}

TEST(Validate, ReportsTheFirstProblemInFileOrder) {
  // Applies one change to a sound file "a" of 5 bytes with a single 5-byte chunk, so each row
  // shows just its deviation. Setting Size to 7, for example, leaves 5 in the chunks and gives the
  // mismatch message.
  auto with = [](auto change) {
    File f = Good("a");
    change(f);
    return f;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Duplicates are found without regard to case, accented letters included, and the message gives
  // the later spelling. A clash between file and folder names the file first and the path below it
  // second, whichever was listed first.
  struct Case {
    const char* Name;
    std::vector<File> Files;
    std::string Want;  // empty: valid
  } cases[] = {
      {"no files", {}, ""},
      {"sound files", {Good("bin/game.exe"), Good("data/x.pak", 12), Good("empty", 0)}, ""},
      {"several chunks", {with([](File& f) { f.Size = 9; f.Chunks.push_back({kD1, 4, 1}); })}, ""},
      {"bad path", {Good("a"), Good("a/../b")}, R"(chemin refusé dans le manifeste : "a/../b")"},
      {"case duplicate", {Good("Data/Game.pak"), Good("data/game.pak")},
       "fichier en double dans le manifeste : data/game.pak"},
      {"non-ASCII case duplicate", {Good("Données/É.pak"), Good("données/é.pak")},
       "fichier en double dans le manifeste : données/é.pak"},
      {"exact duplicate", {Good("x"), Good("y"), Good("x")}, "fichier en double dans le manifeste : x"},
      // A file where another one's folder must be can never be placed, listed before or after.
      {"a file, then a file below it", {Good("a"), Good("a/b")},
       "fichier et dossier à la fois dans le manifeste : a et a/b"},
      {"a file below, then the file", {Good("x/a/b/c"), Good("x/y"), Good("x/a/b")},
       "fichier et dossier à la fois dans le manifeste : x/a/b et x/a/b/c"},
      {"a file below a known folder, then the file",
       {Good("x/a/b"), Good("x/c/d"), Good("x/c")},
       "fichier et dossier à la fois dans le manifeste : x/c et x/c/d"},
      {"a file far below, in another case", {Good("Data"), Good("y"), Good("data/maps/one.map")},
       "fichier et dossier à la fois dans le manifeste : Data et data/maps/one.map"},
      {"names that only begin alike", {Good("a"), Good("ab/c"), Good("a.d/e"), Good("b/a")}, ""},
      {"chunk size 0", {with([](File& f) { f.Size = 0; f.Chunks[0].Size = 0; })}, "a : morceau invalide"},
      {"negative chunk size", {with([](File& f) { f.Chunks[0].Size = -1; })}, "a : morceau invalide"},
      {"stored size 0", {with([](File& f) { f.Chunks[0].Stored = 0; })}, "a : morceau invalide"},
      {"size 0 with a chunk of 5", {with([](File& f) { f.Size = 0; })}, "a : 0 octets annoncés, 5 dans les morceaux"},
      {"chunks short of the size", {with([](File& f) { f.Size = 7; })}, "a : 7 octets annoncés, 5 dans les morceaux"},
      // A chunk the decoder can never produce would be fetched and allocated in vain.
      {"chunk at the decoder's ceiling", {with([](File& f) { f.Size = f.Chunks[0].Size = 8 << 20; })}, ""},
      {"chunk above the decoder's ceiling",
       {with([](File& f) { f.Size = f.Chunks[0].Size = (8 << 20) + 1; })}, "a : morceau invalide"},
      {"chunk sizes that would wrap around",
       {with([&](File& f) {
         // The sizes add up to 2 * (2^63 - 1) + 6 = 2^64 + 4, which wraps to 4 in 64 bits and
         // would match the announced size. Each chunk must therefore be checked against the
         // ceiling before the sum is relied on.
         f.Size = 4;
         f.Chunks = {{kD2, kMax, 1}, {kD2, kMax, 1}, {kD2, 6, 1}};
       })},
       "a : morceau invalide"},
      // Precedence inside one file, then between files.
      {"two bad files", {with([](File& f) { f.Path = "b"; f.Size = 1; }), with([](File& f) { f.Chunks[0].Size = 0; })},
       "b : 1 octets annoncés, 5 dans les morceaux"},
  };
  for (const Case& tc : cases) {
    Manifest m{"1.0", tc.Files};
    auto got = m.Validate();
    if (tc.Want.empty()) {
      EXPECT_TRUE(got.has_value()) << tc.Name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << tc.Name;
      EXPECT_EQ(got.error().message(), tc.Want) << tc.Name;
      EXPECT_FALSE(got.error().cause()) << tc.Name;
    }
  }
}

// Records hold digests, so hash text that is none is noted by the decoder; Validate must still
// report it where, and with the words, it reports every other problem.
TEST(Validate, ReportsHashTextThatIsNoDigestInFileOrder) {
  // The sha argument is a ready-made JSON fragment with its own leading comma, so a row can leave
  // the key out, set it to null or give it twice.
  auto file = [](std::string path, std::string sha, std::string chunks, int64_t size = 5) {
    return R"({"path": ")" + path + R"(", "size": )" + std::to_string(size) + sha + R"(, "chunks": [)" + chunks + "]}";
  };
  auto sha = [](std::string h) { return R"(, "sha256": ")" + h + R"(")"; };
  // The size is fixed at 5 to match the default file size; a row with two chunks has to pass 10
  // for its total to agree.
  auto chunk = [](std::string h, int64_t stored = 3) {
    return R"({"h": ")" + h + R"(", "s": 5, "c": )" + std::to_string(stored) + "}";
  };
  const std::string good = chunk(kH2);
  // Within one file the rows fix this order of reports: path, duplicate, file hash, chunks, then
  // total. An earlier file's problem comes before a later one's, even when the earlier one is a
  // wrong total and the later one a bad hash.
  struct Case {
    const char* Name;
    std::vector<std::string> Files;
    std::string Want;  // empty: valid
  } cases[] = {
      {"sound", {file("a", sha(kH1), good)}, ""},
      {"upper-case file hash", {file("a", sha(std::string(64, 'A')), good)}, "a : empreinte invalide"},
      {"no file hash", {file("a", "", good)}, "a : empreinte invalide"},
      {"null file hash", {file("a", R"(, "sha256": null)", good)}, "a : empreinte invalide"},
      {"short chunk hash", {file("a", sha(kH1), chunk(kH2.substr(1)))}, "a : morceau invalide"},
      {"chunk without hash", {file("a", sha(kH1), R"({"s": 5, "c": 3})")}, "a : morceau invalide"},
      {"bad second chunk", {file("a", sha(kH1), chunk(kH2) + "," + chunk("x"), 10)}, "a : morceau invalide"},
      {"bad path and bad hash", {file("/a", sha(""), good)}, R"(chemin refusé dans le manifeste : "/a")"},
      {"duplicate with bad hash", {file("a", sha(kH1), good), file("A", sha(""), good)},
       "fichier en double dans le manifeste : A"},
      {"bad hash and bad chunk", {file("a", sha("x"), chunk(kH2, 0))}, "a : empreinte invalide"},
      {"bad chunk hash and bad total", {file("a", sha(kH1), chunk(""), 1)}, "a : morceau invalide"},
      {"bad total before a later bad hash", {file("b", sha(kH1), good, 1), file("a", sha(""), good)},
       "b : 1 octets annoncés, 5 dans les morceaux"},
      {"later bad hash", {file("b", sha(kH1), good), file("a", sha(""), good)}, "a : empreinte invalide"},
      {"later bad chunk hash", {file("b", sha(kH1), good), file("a", sha(kH1), chunk("x"))}, "a : morceau invalide"},
      // The last of a repeated key counts, a null changes nothing, and so do lists.
      {"bad then good file hash", {file("a", sha("x") + sha(kH1), good)}, ""},
      {"good file hash then null", {file("a", sha(kH1) + R"(, "sha256": null)", good)}, ""},
      {"good then bad file hash", {file("a", sha(kH1) + sha("x"), good)}, "a : empreinte invalide"},
      {"bad chunk list replaced", {R"({"path": "a", "size": 5, "sha256": ")" + kH1 + R"(", "chunks": [)" +
                                   chunk("x") + R"(], "chunks": [)" + good + "]}"},
       ""},
  };
  for (const Case& tc : cases) {
    std::string text = R"({"files": [)";
    for (size_t i = 0; i < tc.Files.size(); ++i) text += (i ? "," : "") + tc.Files[i];
    text += "]}";
    auto m = DecodeManifest(text);
    // Decoding has to succeed for the bad rows too. If it failed on hash text, the path or
    // duplicate problem that ranks before it could not be reported.
    ASSERT_TRUE(m.has_value()) << tc.Name << ": " << m.error().message();
    auto got = m->Validate();
    if (tc.Want.empty()) {
      EXPECT_TRUE(got.has_value()) << tc.Name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << tc.Name;
      EXPECT_EQ(got.error().message(), tc.Want) << tc.Name;
    }
  }
  // A list of files given twice: the markers belong to the list that is kept.
  auto twice = DecodeManifest(R"({"files": [)" + file("a", sha("x"), good) + R"(], "files": [)" +
                              file("a", sha(kH1), good) + "]}");
  // The first list marks "a" as having a bad hash and the second gives the same file a good one. A
  // marker left over from the first list would make Validate refuse a sound manifest.
  ASSERT_TRUE(twice.has_value());
  EXPECT_TRUE(twice->Validate().has_value());
}

TEST(DecodeManifest, ReadsShortChunkKeysAndKeysInAnyCase) {
  // Keys match in any case, while "extra" and the long name "hash" are skipped as unknown. The
  // second chunk ends with "hash", so its digest would change if that name were read as "h".
  std::string text = R"({"Version": "2.1", "extra": [1, 2], "FILES": [
    {"path": "bin/game.exe", "size": 9, "sha256": ")" + kH1 + R"(", "chunks": [
      {"h": ")" + kH2 + R"(", "s": 4, "c": 3},
      {"H": ")" + kH1 + R"(", "S": 5, "C": 2, "hash": "ignored"}]},
    {"path": "empty", "size": 0, "sha256": ")" + kH2 + R"(", "chunks": null}]})";
  auto m = DecodeManifest(text);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Version, "2.1");
  ASSERT_EQ(m->Files.size(), 2u);
  const File& f = m->Files[0];
  EXPECT_EQ(f.Path, "bin/game.exe");
  EXPECT_EQ(f.Size, 9);
  EXPECT_EQ(f.SHA256, kD1);
  ASSERT_EQ(f.Chunks.size(), 2u);
  EXPECT_EQ(f.Chunks[0].Hash, kD2);
  EXPECT_EQ(f.Chunks[0].Size, 4);
  EXPECT_EQ(f.Chunks[0].Stored, 3);
  EXPECT_EQ(f.Chunks[1].Hash, kD1);
  EXPECT_EQ(f.Chunks[1].Size, 5);
  EXPECT_EQ(f.Chunks[1].Stored, 2);
  EXPECT_EQ(m->Files[1].Path, "empty");
  // A null list decodes as an empty one, which is valid here because the file's size is 0.
  EXPECT_TRUE(m->Files[1].Chunks.empty());
  EXPECT_TRUE(m->Validate().has_value());
}

TEST(DecodeManifest, RefusesWhatIsNotAManifest) {
  // Besides wrong shapes and types, the rows hold a fraction where an integer belongs,
  // 9223372036854775808, which is one more than int64_t can hold, and text left over after a
  // complete object.
  const char* cases[] = {
      "",
      "[]",
      R"({"files": {}})",
      R"({"files": [{"size": "9"}]})",
      R"({"files": [{"chunks": [{"s": 1.5}]}]})",
      R"({"files": [{"chunks": [{"c": 9223372036854775808}]}]})",
      R"({"version": "1"} x)",
  };
  for (const char* text : cases) EXPECT_FALSE(DecodeManifest(text).has_value()) << text;
}

TEST(EncodeManifest, WritesOneLineThatDecodesToTheSameManifest) {
  // The version has quotes and a non-ASCII letter, and one path has angle brackets, so the round
  // trip also covers escaping.
  Manifest m{"3.0 \"β\"", {Good("bin/game.exe", 9), Good("empty", 0), Good("données/<é>.pak", 5)}};
  m.Files[0].Chunks.push_back(Chunk{kD1, 4, 2});
  // Good made one chunk of 9; lowering it to 5 beside the added chunk of 4 keeps the total at 9.
  m.Files[0].Chunks[0].Size = 5;
  std::string text = EncodeManifest(m);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Fixes the short keys, their order and the absence of spaces, which a round trip alone would
  // not notice.
  EXPECT_NE(text.find(R"("chunks":[{"h":")" + kH2 + R"(","s":5,"c":3},)"), std::string::npos) << text;
  auto back = DecodeManifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Version, m.Version);
  ASSERT_EQ(back->Files.size(), m.Files.size());
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& a = m.Files[i];
    const File& b = back->Files[i];
    EXPECT_EQ(b.Path, a.Path);
    EXPECT_EQ(b.Size, a.Size);
    EXPECT_EQ(b.SHA256, a.SHA256);
    ASSERT_EQ(b.Chunks.size(), a.Chunks.size());
    for (size_t j = 0; j < a.Chunks.size(); ++j) {
      EXPECT_EQ(b.Chunks[j].Hash, a.Chunks[j].Hash);
      EXPECT_EQ(b.Chunks[j].Size, a.Chunks[j].Size);
      EXPECT_EQ(b.Chunks[j].Stored, a.Chunks[j].Stored);
    }
  }
  // An empty manifest still writes both keys, with a list rather than null.
  EXPECT_EQ(EncodeManifest(Manifest{}), R"({"version":"","files":[]})");
}

// A mapped manifest lets go of its pages every few MiB while it is decoded, so the text must be
// large enough for that to happen several times; the records must not notice.
TEST(DecodeManifest, FromAMappedFileGivesTheSameRecordsAsFromText) {
  Manifest m{"2.0", {}};
  for (int i = 0; i < 2000; ++i) {
    File f{fmt::format("data/f{:04}.pak", i), 0, DigestOf(std::to_string(i)), {}};
    for (int j = 0; j < 100; ++j) {
      // Each digest comes from its own "i/j" text and the sizes vary with j, so a record lost,
      // repeated or moved changes the encoded text compared below.
      f.Chunks.push_back(Chunk{DigestOf(fmt::format("{}/{}", i, j)), 1000 + j, 500 + i});
      f.Size += 1000 + j;
    }
    m.Files.push_back(std::move(f));
  }
  const std::string text = EncodeManifest(m);
  // Guards the premise of the test: 200,000 chunks at about 90 bytes each give some 18 MB, and a
  // shorter encoding could drop below the 16 MiB needed.
  ASSERT_GT(text.size(), 16u << 20);
  // Declared before the files and mappings, so it is destroyed after they are closed.
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Path("manifest.json"), text));
  auto file = OsFile::Open(dir.Path("manifest.json"), OsFile::Mode::Read);
  ASSERT_TRUE(file);
  auto mapped = MappedFile::Map(*file);
  ASSERT_TRUE(mapped);
  auto back = DecodeManifest(*mapped);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Validate());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both huge texts on a mismatch.
  EXPECT_TRUE(EncodeManifest(*back) == text);
  // What was let go reads back from the file.
  EXPECT_TRUE(mapped->text() == text);

  // Without the closing brace the error appears at the very end, after the decoder has gone
  // through all the records and let go of pages on the way.
  ASSERT_TRUE(WriteFileAtomic(dir.Path("broken.json"), text.substr(0, text.size() - 1)));
  auto brokenFile = OsFile::Open(dir.Path("broken.json"), OsFile::Mode::Read);
  ASSERT_TRUE(brokenFile);
  auto broken = MappedFile::Map(*brokenFile);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(DecodeManifest(*broken).has_value());
}

}  // namespace
}  // namespace et
