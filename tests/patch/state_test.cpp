/*
 * Checks how the record of an installed release is turned into text and back, where it lies under
 * the game folder, and how it is saved and loaded together with the manifest and the last signed
 * channel. One sample state and its exact JSON text serve as the reference for encoding, decoding
 * and saving. The fixture tests plant good, broken or linked files in a temporary state folder and
 * then ask an Updater what it sees. The state file alone decides whether something is installed;
 * the manifest only adds to it.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_store.h"
#include "patch/updater.h"
#include "support/state_paths.h"

namespace et {
namespace {

using namespace patch;

using namespace fake;

const std::string kH0(64, 'a');
const std::string kH1(64, '1');
const std::string kH2(64, '2');
const std::string kH3(64, '3');
// Dereferences the parse result unchecked, so the text must be a valid digest.
Digest D(const std::string& hex) { return *Digest::FromHex(hex); }

// Picked to exercise the encoder: characters that must be escaped, a fraction with a trailing
// zero, a time offset, and files listed out of order. Arguments and AccountURL stay unset, and the
// expected text has no keys for them.
State SampleState() {
  State s;
  s.Version = "1.0 <beta> & co";
  s.Channel = "live";
  s.Published = At("2025-03-01T18:00:00.250+02:00");
  s.Manifest = kH0;
  s.Files = FileMap{{"b/x", {3, 30, D(kH3)}}, {"A/y", {1, 10, D(kH1)}}, {"a/z", {2, 20, D(kH2)}}};
  s.Executable = "bin/game\u2028.exe";
  return s;
}

const std::string kSampleJSON = R"({
 "version": "1.0 \u003cbeta\u003e \u0026 co",
 "channel": "live",
 "published": "2025-03-01T18:00:00.25+02:00",
 "manifest": ")" + kH0 + R"(",
 "files": {
  "A/y": {
   "size": 1,
   "mtime": 10,
   "sha256": ")" + kH1 + R"("
  },
  "a/z": {
   "size": 2,
   "mtime": 20,
   "sha256": ")" + kH2 + R"("
  },
  "b/x": {
   "size": 3,
   "mtime": 30,
   "sha256": ")" + kH3 + R"("
  }
 },
 "executable": "bin/game\u2028.exe"
})";

TEST(StateFile, IsWrittenInItsExactFormat) {
  EXPECT_EQ(EncodeState(SampleState()), kSampleJSON);

  // Files was never set here and is written as null. The fraction keeps all nine digits, down to
  // one nanosecond.
  State s;
  s.Channel = "live";
  s.Published = At("2025-03-01T18:00:00.000000001Z");
  s.Arguments = {"-w", "x\u2029"};
  s.AccountURL = "https://acc.example/a?b=1&c";
  EXPECT_EQ(EncodeState(s), R"({
 "version": "",
 "channel": "live",
 "published": "2025-03-01T18:00:00.000000001Z",
 "manifest": "",
 "files": null,
 "executable": "",
 "arguments": [
  "-w",
  "x\u2029"
 ],
 "accountUrl": "https://acc.example/a?b=1\u0026c"
})");

  // A map that is set but empty is written as {}, which keeps it distinct from the null of an
  // unset one.
  s = State{};
  s.Files = FileMap{};
  EXPECT_NE(EncodeState(s).find("\n \"files\": {},\n"), std::string::npos) << EncodeState(s);
}

TEST(StateFile, ReadsKeysInAnotherCaseAndIgnoresUnknownOnes) {
  auto same = DecodeState(kSampleJSON);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(EncodeState(*same), kSampleJSON);

  // Differs from the sample in key case, file order, whitespace and unknown keys, and has a null
  // for arguments. Encoding the result again must give the sample text, which compares all its
  // fields at once and shows that the null reads like a missing key.
  const std::string other = R"({"VERSION": "1.0 <beta> & co", "Channel": "live", "extra": [1, {"x": null}],
    "Published": "2025-03-01T18:00:00.25+02:00", "Manifest": ")" + kH0 + R"(",
    "Files": {"b/x": {"Size": 3, "MTIME": 30, "Sha256": ")" + kH3 + R"(", "more": true},
              "A/y": {"size": 1, "mtime": 10, "sha256": ")" + kH1 + R"("},
              "a/z": {"size": 2, "mtime": 20, "sha256": ")" + kH2 + R"("}},
    "Executable": "bin/game\u2028.exe", "arguments": null})";
  auto decoded = DecodeState(other);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(EncodeState(*decoded), kSampleJSON);

  // A record whose hash is no hash text still reads; it matches no file, so the file is hashed.
  auto odd = DecodeState(R"({"files": {"a": {"size": 1, "sha256": ")" + std::string(64, 'A') + R"("}}})");
  // The 64 capital letters leave SHA256 unset instead of failing the whole decode, and the missing
  // mtime does no harm either.
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->Files->at("a").Size, 1);
  EXPECT_FALSE(odd->Files->at("a").SHA256.has_value());
}

TEST(StatePaths, MapManifestPathsIntoTheGameAndStagingFolders) {
  Updater u;
  u.Dir = "/games/et";
  EXPECT_EQ(localPath(u, "data/maps/a.pak"), "/games/et/data/maps/a.pak");
  EXPECT_EQ(stagingPath(u, "data/maps/a.pak"), "/games/et/.patch/staging/data/maps/a.pak");
  EXPECT_EQ(stateDir(u), "/games/et/.patch");
  EXPECT_EQ(lastChannelPath(u), "/games/et/.patch/channel.json");
}

class StateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    u_.Dir = dir_.path();
    u_.Channel = "live";
    // The key must belong to the seed that Signed uses by default, or the "good" channel record
    // below would be refused.
    u_.PublicKey = PublicKeyFromSeed(Seed()).value();
  }
  std::string statePath(const std::string& name) const { return stateDir(u_) + "/" + name; }

  // Version 7.1 differs from the sample state's version, so a test can tell which of the two files
  // a value came from.
  static std::string ManifestWith(std::vector<std::string> paths) {
    Manifest m{"7.1", {}};
    for (auto& p : paths) m.Files.push_back(File{p, 0, DigestOf(""), {}});
    return EncodeManifest(m);
  }

  TempDir dir_;
  Updater u_;
};

TEST_F(StateStore, LoadTellsMissingStateFromMissingManifest) {
  const std::string goodState = EncodeState(SampleState());
  struct Case {
    const char* Name;
    std::optional<std::string> State, Manifest;
    bool WantOk;
    std::string WantVersion;
  };
  // WantOk follows the state alone, while WantVersion is set only when the manifest loads too.
  // With "data/a.bin" and "Data/A.bin" the manifest is dropped as a whole: the release still
  // counts as installed, but its manifest has no version and no files.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, ""},
      {"state undecodable", "{\"version\": ", ManifestWith({"a"}), false, ""},
      {"manifest missing", goodState, std::nullopt, true, ""},
      {"manifest undecodable", goodState, "[]", true, ""},
      {"paths equal but for case", goodState, ManifestWith({"data/a.bin", "Data/A.bin"}), true, ""},
      {"both good", goodState, ManifestWith({"data/a.bin", "b.bin"}), true, "7.1"},
  };
  Channel current;
  // The same hash that SampleState records as its manifest, so UpToDate holds whenever the state
  // decodes.
  current.Manifest.SHA256 = kH0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(stateDir(u_));
    if (c.State) WriteText(statePath("state.json"), *c.State);
    if (c.Manifest) WriteText(statePath("manifest.json"), *c.Manifest);
    // An interrupted save leaves these behind; they are never read.
    WriteText(statePath("state.json.tmp"), "{\"version\": \"torn");
    WriteText(statePath("manifest.json.tmp"), "torn");

    InstalledRelease l = readInstalled(u_);
    EXPECT_EQ(l.Kind != InstalledKind::Nothing, c.WantOk);
    EXPECT_EQ(l.Manifest.Version, c.WantVersion);
    EXPECT_EQ(l.Manifest.Files.size(), c.WantVersion.empty() ? 0u : 2u);
    EXPECT_EQ(l.State.Version, c.WantOk ? "1.0 <beta> & co" : "");
    EXPECT_EQ(u_.Installed().second, c.WantOk);
    // Up to date is a question about "state.json" alone.
    EXPECT_EQ(u_.UpToDate(current), c.WantOk);
    // With another manifest hash the answer is no, even where the state is good.
    Channel other;
    other.Manifest.SHA256 = kH1;
    EXPECT_FALSE(u_.UpToDate(other));
  }
}

TEST_F(StateStore, LastChannelIsVerifiedAgainAndMustBeTheConfiguredOne) {
  Channel live;
  live.Channel = "live";
  live.Published = At("2025-03-01T18:00:00Z");
  live.Manifest = Blob{kH0, 10};
  live.Executable = "game.bin";
  Channel beta = live;
  beta.Channel = "beta";
  Bytes otherSeed(32, 9);
  struct Case {
    const char* Name;
    std::optional<Bytes> File;
    bool WantOk;
    std::string WantName;
  };
  // A record signed for "beta" passes verification and is handed back with its name, yet ok is
  // false because u_ is set to "live". A caller must therefore look at ok and not at whether the
  // channel is filled in. The records that fail verification come back with an empty name.
  const Case cases[] = {
      {"none", std::nullopt, false, ""},
      {"garbage", B("{}"), false, ""},
      {"signed by another key", Signed(live, otherSeed), false, ""},
      {"another channel", Signed(beta), false, "beta"},
      {"good", Signed(live), true, "live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(stateDir(u_));
    if (c.File) WriteText(lastChannelPath(u_), S(*c.File));
    auto [ch, ok] = u_.LastChannel();
    EXPECT_EQ(ok, c.WantOk);
    EXPECT_EQ(ch.Channel, c.WantName);
  }
}

// Links are made here with POSIX calls. On Windows, where Wine makes none, the file layer's
// refusal of reparse points is tested with planted ones (windows_files_test_windows.cpp).
#ifndef _WIN32
// The state folder is read the way it is written: a link standing for one of its files, or for
// the folder itself, is never followed, whatever good state lies at its target.
TEST_F(StateStore, StateIsNeverReadThroughALink) {
  // The targets hold a good state and a properly signed channel, so only the links can be the
  // reason for finding nothing.
  TempDir outside;
  WriteText(outside.Path("state.json"), EncodeState(SampleState()));
  Channel live;
  live.Channel = "live";
  live.Manifest = Blob{kH0, 10};
  live.Executable = "game.bin";
  WriteText(outside.Path("channel.json"), S(Signed(live)));
  for (bool wholeFolder : {false, true}) {
    SCOPED_TRACE(wholeFolder ? "the state folder is a link" : "its files are links");
    // Removes the links but not what they point to, so the files in outside are still there for
    // the second pass.
    std::filesystem::remove_all(stateDir(u_));
    if (wholeFolder) {
      std::filesystem::create_directory_symlink(outside.path(), stateDir(u_));
    } else {
      std::filesystem::create_directories(stateDir(u_));
      for (const char* name : {"state.json", "channel.json"})
        std::filesystem::create_symlink(outside.Path(name), statePath(name));
    }
    EXPECT_FALSE(u_.Installed().second);
    EXPECT_EQ(readInstalled(u_).Kind, InstalledKind::Nothing);
    EXPECT_FALSE(u_.LastChannel().second);
  }
}
#endif  // _WIN32

TEST_F(StateStore, SaveWritesTheManifestBeforeTheState) {
  const std::string manifest = ManifestWith({"a.bin"});
  State s = SampleState();

  // "state.json" cannot be written: the manifest is already in place, and the failed write
  // leaves no temporary file behind.
  std::filesystem::create_directories(statePath("state.json/x"));
  // A folder with an entry in it stands at "state.json", so no file can take that name.
  EXPECT_FALSE(save(u_, B(manifest), s));
  EXPECT_EQ(ReadText(statePath("manifest.json")), manifest);
  EXPECT_FALSE(std::filesystem::is_regular_file(statePath("state.json")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(stateDir(u_))) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison, which
  // would also show a leftover .tmp file.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "state.json"}));

  // "manifest.json" cannot be written: the state is not touched.
  std::filesystem::remove_all(stateDir(u_));
  std::filesystem::create_directories(statePath("manifest.json/x"));
  // Stopping here keeps a new state from being recorded without its manifest.
  EXPECT_FALSE(save(u_, B(manifest), s));
  EXPECT_FALSE(Exists(statePath("state.json")));

  std::filesystem::remove_all(stateDir(u_));
  ASSERT_TRUE(save(u_, B(manifest), s));
  EXPECT_EQ(ReadText(statePath("manifest.json")), manifest);
  EXPECT_EQ(ReadText(statePath("state.json")), kSampleJSON);
  InstalledRelease l = readInstalled(u_);
  EXPECT_EQ(l.Kind, InstalledKind::OtherRelease);
  EXPECT_EQ(l.Manifest.Files.size(), 1u);

  // A state of many files goes to the disk in several pieces, which must join into its text.
  FileMap many;
  // Each entry takes roughly 140 bytes of text, so 20000 of them come to about 2.8 million bytes,
  // above the 2 MiB asserted below.
  for (int i = 0; i < 20000; ++i)
    many[fmt::format("data/{:05}.bin", i)] = FileState{i, 1000 + i, DigestOf(std::to_string(i))};
  s.Files = std::move(many);
  const std::string whole = EncodeState(s);
  ASSERT_GT(whole.size(), 2u << 20);
  ASSERT_TRUE(save(u_, B(manifest), s));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text, as EXPECT_EQ
  // would try to.
  EXPECT_TRUE(ReadText(statePath("state.json")) == whole);
  EXPECT_EQ(u_.Installed().first.Files->size(), 20000u);
}

}  // namespace
}  // namespace et
