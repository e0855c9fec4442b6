/*
 * Publishes small games into a temporary store and checks what lands there, how much of it is new,
 * and which inputs are refused. Successful releases are read back the way a client would: the
 * public key opens the channel, the channel's hash finds the manifest, and the manifest's hashes
 * find the chunks. Refusals are checked by the error text together with a snapshot of the store or
 * game folder, or the absence of a store. Tests that publish twice to one channel depend on the
 * order of the publishing instants.
 */
#include "release_command.h"

#include <set>

#include <gtest/gtest.h>

#include "base/files/folder.h"
#include "base/os/file_calls.h"
#include "keys.h"
#include "publish_fixture.h"
#include "release/channel.h"
#include "release/codec.h"
#include "release/hash.h"
#include "release/manifest.h"
#include "verify_command.h"

namespace et::testing_publish {
namespace {

// kT2 is the later instant. A second release to the same channel has to use a later one than the
// first, or set Force.
constexpr const char* kT1 = "2025-03-01T18:00:00Z";
constexpr const char* kT2 = "2025-04-01T18:00:00Z";

class ReleaseTest : public PublishTest {
 protected:
  // Returns a value, so it cannot use the ASSERT macros, which return void. A failure is recorded
  // by EXPECT and an empty Channel comes back, so later checks in the test may fail as well.
  Channel Current(const std::string& channel = "live") {
    auto data = ReadFile(Store() + "/" + ChannelKey(channel));
    EXPECT_TRUE(data.has_value());
    auto c = OpenChannel(data.value_or(Bytes{}), ReadPublicKey(PubFile()).value());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c.value_or(Channel{});
  }
  // The manifest's file name comes from the hash in the opened channel, so this follows the
  // reference and does not search the store.
  std::string ManifestText(const Channel& c) { return ReadText(Store() + "/" + ManifestKey(c.Manifest.SHA256)); }
  Manifest StoredManifest(const Channel& c) {
    auto m = DecodeManifest(ManifestText(c));
    EXPECT_TRUE(m.has_value());
    return m.value_or(Manifest{});
  }
  VerifyReport VerifyLive() {
    VerifyOptions o;
    o.Store = Store();
    o.PubFile = PubFile();
    auto r = VerifyStore(o, Context::Background(), nullptr);
    EXPECT_TRUE(r.has_value());
    return r.value_or(VerifyReport{});
  }
  // The result points into m.Files, so the manifest must outlive it. Null means the path is not
  // listed.
  static const File* Find(const Manifest& m, const std::string& path) {
    for (const File& f : m.Files)
      if (f.Path == path) return &f;
    return nullptr;
  }
  // A chunk used twice, in one file or in several, counts once here, which makes the set
  // comparable with the objects in the store.
  static std::set<Digest> ChunkSet(const Manifest& m) {
    std::set<Digest> s;
    for (const File& f : m.Files)
      for (const Chunk& c : f.Chunks) s.insert(c.Hash);
    return s;
  }
};

TEST_F(ReleaseTest, ASampleGameReleaseOpensUnderTheGeneratedKeyAndVerifies) {
  std::string game = Game(1, "v1");
  ReleaseOptions o = Options(game, "1.0.0", kT1);
  o.Arguments = {"-windowed", "-lang=en"};
  o.AccountUrl = "https://account.example";
  o.NotesFile = Path("v1-notes.txt");
  o.Build = "b17";
  auto r = Publish(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  Channel c = Current();
  EXPECT_EQ(c.Channel, "live");
  EXPECT_EQ(c.Version, "1.0.0");
  EXPECT_EQ(c.Build, "b17");
  EXPECT_EQ(c.Published.Format(), kT1);
  EXPECT_EQ(c.Executable, "bin/embertide-game");
  EXPECT_EQ(c.Arguments, (std::vector<std::string>{"-windowed", "-lang=en"}));
  EXPECT_EQ(c.AccountURL, "https://account.example");
  EXPECT_EQ(c.Notes, SampleNotes(1));
  EXPECT_FALSE(c.HasLauncher);

  std::string text = ManifestText(c);
  // The channel vouches for the manifest by hash and size, so both must describe the exact stored
  // bytes.
  EXPECT_EQ(Sum(text), c.Manifest.SHA256);
  EXPECT_EQ(static_cast<int64_t>(text.size()), c.Manifest.Size);
  Manifest m = StoredManifest(c);
  ASSERT_TRUE(m.Validate().has_value());
  EXPECT_EQ(m.Version, "1.0.0");

  // Every file of the folder, in byte order of the paths, with its content's hash.
  std::vector<std::string> paths;
  for (const File& f : m.Files) {
    paths.push_back(f.Path);
    auto bytes = ReadFile(game + "/" + f.Path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(DigestOf(*bytes), f.SHA256) << f.Path;
    EXPECT_EQ(static_cast<int64_t>(bytes->size()), f.Size) << f.Path;
  }
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(paths.size(), 11u);
  // An empty file has no chunks, yet it must still be listed so that it can be created.
  const File* empty = Find(m, "data/cache/empty.flag");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Chunks.empty());

  // Chunks respect the size limits and decode with the launcher's decoder.
  for (const File& f : m.Files)
    for (size_t i = 0; i < f.Chunks.size(); ++i) {
      EXPECT_LE(f.Chunks[i].Size, 256 * 1024);
      // Options asks for 64 KiB chunks: the upper limit is four times that, the lower a quarter. A
      // file's last chunk holds whatever remains, so only the chunks before it must exceed 16 KiB.
      if (i + 1 < f.Chunks.size()) {
        EXPECT_GT(f.Chunks[i].Size, 16 * 1024);
      }
    }
  const Chunk& first = Find(m, "data/world.pak")->Chunks.at(0);
  auto object = ReadFile(Store() + "/" + ChunkKey(first.Hash));
  ASSERT_TRUE(object.has_value());
  // Stored counts the bytes of the object as it lies in the store, not those of the decoded
  // content.
  EXPECT_EQ(static_cast<int64_t>(object->size()), first.Stored);
  EXPECT_TRUE(DecodeChunk(*object, first).has_value());

  VerifyReport v = VerifyLive();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(v.Problems.empty()) << v.Problems.front();
  EXPECT_EQ(v.Files, 11);
  // The store was empty, so each distinct chunk is written once. A repeat within the same release
  // must not count as reused.
  EXPECT_EQ(r->Totals.Written, r->DistinctChunks);
  EXPECT_EQ(r->Totals.Reused, 0);
}

TEST_F(ReleaseTest, TheSameFolderGivesIdenticalManifestBytes) {
  std::string game = Game(1, "v1");
  ReleaseOptions a = Options(game, "1.0.0", kT1);
  // One thread against three: the manifest must not depend on the order in which workers finish.
  // The separate store makes the second run write its own chunks.
  a.Threads = 1;
  ReleaseOptions b = a;
  b.Store = Path("other-store");
  b.Threads = 3;
  ASSERT_TRUE(Publish(a).has_value());
  ASSERT_TRUE(Publish(b).has_value());
  Channel ca = Current();
  // Current() reads only the fixture's store, so the other store's channel is opened by hand.
  std::string other = ReadText(b.Store + "/" + ChannelKey("live"));
  auto cb = OpenChannel(std::vector<uint8_t>(other.begin(), other.end()), ReadPublicKey(PubFile()).value());
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(ca.Manifest.SHA256, cb->Manifest.SHA256);
  EXPECT_EQ(ManifestText(ca), ReadText(b.Store + "/" + ManifestKey(cb->Manifest.SHA256)));

  // Again into the same store: every chunk is found there, and the manifest is the same.
  a.Published = kT2;
  // The later instant is needed to get past the check on the current release. As the manifest hash
  // stays the same, the instant belongs to the channel and not to the manifest.
  auto again = Publish(a);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Totals.Written, 0);
  EXPECT_EQ(Current().Manifest.SHA256, ca.Manifest.SHA256);
}

TEST_F(ReleaseTest, ASecondReleaseWritesOnlyNewChunksAndAnInsertionCostsFew) {
  auto r1 = Publish(Options(Game(1, "v1"), "1.0.0", kT1));
  ASSERT_TRUE(r1.has_value());
  Manifest m1 = StoredManifest(Current());
  auto chunkFiles = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(Store() + "/chunks")) n += e.is_regular_file();
    return n;
  };
  ASSERT_EQ(chunkFiles(), ChunkSet(m1).size());

  auto r2 = Publish(Options(Game(2, "v2"), "2.0.0", kT2));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  Manifest m2 = StoredManifest(Current());
  EXPECT_EQ(Current().Version, "2.0.0");

  std::set<Digest> old = ChunkSet(m1), now = ChunkSet(m2);
  // With old chunks {a, b, c} and new ones {b, c, d}, fresh is 1 for d, so Written must be 1 and
  // Reused 3 - 1 = 2.
  int64_t fresh = 0;
  for (const auto& h : now) fresh += !old.count(h);
  EXPECT_EQ(r2->Totals.Written, fresh);
  EXPECT_EQ(r2->Totals.Reused, static_cast<int64_t>(now.size()) - fresh);
  std::set<Digest> all = old;
  all.insert(now.begin(), now.end());
  // The store keeps the union of both versions: publishing does not delete chunks that only the
  // older release uses.
  EXPECT_EQ(chunkFiles(), all.size());

  // 10,007 bytes inserted in the middle of world.pak: only the chunks around them are new.
  const File* w1 = Find(m1, "data/world.pak");
  const File* w2 = Find(m2, "data/world.pak");
  ASSERT_TRUE(w1 && w2);
  // With this many chunks, the limit of 3 below means something. Cuts at fixed offsets would shift
  // all content after the insertion and change about half the chunks; cuts that follow the content
  // line up again soon after it.
  ASSERT_GT(w1->Chunks.size(), 15u);
  std::set<Digest> oldWorld;
  for (const Chunk& c : w1->Chunks) oldWorld.insert(c.Hash);
  int changed = 0;
  for (const Chunk& c : w2->Chunks) changed += !oldWorld.count(c.Hash);
  EXPECT_GE(changed, 1);
  EXPECT_LE(changed, 3) << "of " << w2->Chunks.size();

  // The renamed file costs nothing; the removed one is gone from the manifest.
  const File* audio = Find(m2, "data/sound/audio.bank");
  ASSERT_NE(audio, nullptr);
  // Chunks are found by the hash of their content, so a new path alone needs no new object.
  for (const Chunk& c : audio->Chunks) EXPECT_TRUE(old.count(c.Hash));
  EXPECT_EQ(Find(m2, "data/legacy.dat"), nullptr);
  EXPECT_NE(Find(m2, "data/dlc/harbor.pak"), nullptr);
  EXPECT_TRUE(VerifyLive().Problems.empty());
}

TEST_F(ReleaseTest, RefusedNamesStopTheReleaseBeforeAnyWrite) {
  struct Case {
    const char* Name;
    std::vector<std::string> Files;
    const char* Named;  // the file the message must name
    bool Symlink = false;
  } cases[] = {
      {"backslash", {"bin/embertide-game", "a\\b"}, "a\\\\b"},
      {"colon", {"bin/embertide-game", "data/a:b"}, "data/a:b"},
      {"letter case", {"bin/embertide-game", "A.txt", "a.txt"}, "a.txt"},
      {"unicode case", {"bin/embertide-game", "\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"}, "\"\xc3\xa9t\xc3\xa9.txt\""},
      {"state folder", {"bin/embertide-game", ".patch"}, ".patch"},
      {"state folder contents", {"bin/embertide-game", ".patch/state.json"}, ".patch/state.json"},
      {"symbolic link", {"bin/embertide-game"}, "data/link", true},
  };
  // Named is matched as the message prints it: the file a\b has one backslash, but the message
  // must show two. Where names clash by letter case, the one expected in the message is the
  // second, lower-case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
#ifdef _WIN32
    // A Windows folder cannot hold these: "\" separates, ":" names a stream, two names that
    // differ only in letter case are one file, and Wine makes no links.
    const std::string_view name = c.Name;
    if (c.Symlink || name == "backslash" || name == "colon" || name.ends_with("case")) continue;
#endif
    std::string game = Path(std::string("game-") + c.Name);
    // The executable is present in each case, so its absence cannot be the cause of the refusal.
    for (const std::string& f : c.Files) {
      fs::create_directories(fs::path(game + "/" + f).parent_path());
      ASSERT_TRUE(WriteFileAtomic(game + "/" + f, "content " + f).has_value());
    }
    if (c.Symlink) {
      fs::create_directories(game + "/data");
      // The target is relative to data/, so the link resolves to the real executable. It is
      // refused for being a link, not for being broken.
      fs::create_symlink("../bin/embertide-game", game + "/data/link");
    }
    auto r = Publish(Options(game, "1.0.0", kT1));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.Named), std::string::npos) << r.error().message();
    // SetUp does not create the store, so even an empty folder here would mean that the release
    // had begun to write.
    EXPECT_FALSE(fs::exists(Store())) << "nothing may be written";
  }
}

TEST_F(ReleaseTest, AReleaseNotLaterThanTheCurrentOneNeedsForce) {
  std::string game = Game(1, "v1");
  ASSERT_TRUE(Publish(Options(game, "1.0.0", kT2)).has_value());
  auto before = Snapshot(Store());

  // 20:00 at +02:00 is 18:00 UTC, exactly kT2. Compared as text it would look later, so this case
  // requires comparing instants.
  for (const char* when : {kT1, kT2, "2025-04-01T20:00:00+02:00"}) {  // earlier, same, same instant
    auto r = Publish(Options(game, "0.9.0", when));
    ASSERT_FALSE(r.has_value()) << when;
    EXPECT_NE(r.error().message().find("--force"), std::string::npos) << r.error().message();
    EXPECT_EQ(Snapshot(Store()), before) << when;
  }
  ReleaseOptions forced = Options(game, "0.9.0", kT1);
  forced.Force = true;
  ASSERT_TRUE(Publish(forced).has_value());
  EXPECT_EQ(Current().Version, "0.9.0");

  // Other channels have their own clock.
  ReleaseOptions beta = Options(game, "1.1.0-beta", kT1);
  // The live channel now stands at kT1, where an equal instant would be refused; beta accepts it
  // because it has no release yet.
  beta.Channel = "beta";
  ASSERT_TRUE(Publish(beta).has_value());
  EXPECT_EQ(Current("beta").Channel, "beta");
}

TEST_F(ReleaseTest, BadInputFailsWithOneLineAndLeavesTheStoreAsItWas) {
  std::string game = Game(1, "v1");
  ASSERT_TRUE(Publish(Options(game, "1.0.0", kT1)).has_value());
  auto before = Snapshot(Store());
  ASSERT_TRUE(WriteFileAtomic(Path("bad.key"), "not a key\n").has_value());
  // Mode 0600 rules out a refusal for open permissions, which leaves the key's content as the
  // cause.
  ASSERT_TRUE(SetMode(Path("bad.key"), 0600).has_value());
  // A regular file stands where the store's parent folder would have to be, so creating the store
  // must fail.
  ASSERT_TRUE(WriteFileAtomic(Path("a-file"), "x").has_value());

  struct Case {
    const char* Name;
    std::function<void(ReleaseOptions&)> Edit;
  } cases[] = {
      {"missing folder", [&](ReleaseOptions& o) { o.GameDir = Path("no-such-game"); }},
      {"key of the wrong form", [&](ReleaseOptions& o) { o.KeyFile = Path("bad.key"); }},
      {"missing key", [&](ReleaseOptions& o) { o.KeyFile = Path("none.key"); }},
      {"missing notes", [&](ReleaseOptions& o) { o.NotesFile = Path("none.txt"); }},
      {"missing launcher", [&](ReleaseOptions& o) {
         o.LauncherFile = Path("none.exe");
         o.LauncherVersion = "1";
       }},
      {"executable not in the folder", [&](ReleaseOptions& o) { o.Executable = "bin/other"; }},
      {"executable path refused", [&](ReleaseOptions& o) { o.Executable = "../bin/embertide-game"; }},
      {"bad instant", [&](ReleaseOptions& o) { o.Published = "yesterday"; }},
      {"bad channel name", [&](ReleaseOptions& o) { o.Channel = "../live"; }},
      {"chunk size too large", [&](ReleaseOptions& o) { o.ChunkSize = 9 << 20; }},
      {"level out of range", [&](ReleaseOptions& o) { o.Level = 23; }},
      {"store cannot be written", [&](ReleaseOptions& o) { o.Store = Path("a-file/store"); }},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh options with a later instant, so the single edit is what makes
    // the release fail.
    ReleaseOptions o = Options(game, "2.0.0", kT2);
    c.Edit(o);
    auto r = Publish(o);
    ASSERT_FALSE(r.has_value()) << c.Name;
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << c.Name;
    EXPECT_EQ(Snapshot(Store()), before) << c.Name;
  }
  EXPECT_FALSE(fs::exists(Path("a-file/store")));
}

TEST_F(ReleaseTest, TheSigningKeyStaysPrivateAndOutOfThePublishedFolder) {
  // A key or a store inside the game folder would be published with the game; a key others can
  // read is refused as ssh refuses one.
  std::string game = Game(1, "v1");
  fs::create_directories(game + "/tools");
  fs::copy_file(KeyFile(), game + "/tools/release.key");
  std::error_code noLinks;  // Wine makes no links: that case is then left out
  // The link lies outside the game folder while its target lies inside, so looking at the given
  // path alone would miss it. The message must still name the path the user gave.
  fs::create_symlink(game + "/tools/release.key", Path("linked.key"), noLinks);
  fs::copy_file(KeyFile(), Path("open.key"));
  fs::copy_file(KeyFile(), Path("group.key"));
  ASSERT_TRUE(SetMode(Path("open.key"), 0644).has_value());
  ASSERT_TRUE(SetMode(Path("group.key"), 0640).has_value());
  struct Case {
    const char* Name;
    std::function<void(ReleaseOptions&)> Edit;
    std::string Named;  // what the message must name
  } cases[] = {
      {"key inside the game folder", [&](ReleaseOptions& o) { o.KeyFile = game + "/tools/release.key"; }, "release.key"},
      {"key reached through a link", [&](ReleaseOptions& o) { o.KeyFile = Path("linked.key"); }, "linked.key"},
      {"store inside the game folder", [&](ReleaseOptions& o) { o.Store = game + "/store"; }, game + "/store"},
      {"store is the game folder", [&](ReleaseOptions& o) { o.Store = game; }, game},
      {"key readable by others", [&](ReleaseOptions& o) { o.KeyFile = Path("open.key"); }, "0644"},
      {"key readable by the group", [&](ReleaseOptions& o) { o.KeyFile = Path("group.key"); }, "0640"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // "06" picks out the two permission cases, whose messages must show the mode in octal.
    if (!kFilesHavePermissionBits && c.Named.starts_with("06")) continue;
    if (noLinks && c.Named == "linked.key") continue;
    // The game folder is compared, since a store placed inside it would leave its files there.
    auto before = Snapshot(game);
    ReleaseOptions o = Options(game, "1.0.0", kT1);
    c.Edit(o);
    auto r = Publish(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.Named), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(Store()));
    EXPECT_EQ(Snapshot(game), before);
  }
}

TEST_F(ReleaseTest, OneReleaseAtATimeOnAStore) {
  // Two releases at once could publish the older one last: while one holds the store, a second
  // fails at once and changes nothing.
  std::string game = Game(1, "v1");
  ASSERT_TRUE(Publish(Options(game, "1.0.0", kT1)).has_value());
  auto before = Snapshot(Store());
  {
    // The first release created the folder opened here. The lock name must be the one that
    // publishing takes, and the lock must also exclude a second holder in the same process.
    // Leaving the block releases it, which the last release relies on.
    auto folder = Folder::Open(Store());
    ASSERT_TRUE(folder.has_value());
    auto held = FileLock::Take(*folder, "release.lock");
    ASSERT_TRUE(held.has_value());
    auto r = Publish(Options(game, "2.0.0", kT2));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("another release"), std::string::npos) << r.error().message();
    EXPECT_EQ(Snapshot(Store()), before);
  }
  ASSERT_TRUE(Publish(Options(game, "2.0.0", kT2)).has_value());
  EXPECT_EQ(Current().Version, "2.0.0");
}

TEST_F(ReleaseTest, ALauncherExecutableIsStoredUnderItsHash) {
  ASSERT_TRUE(WriteFileAtomic(Path("launcher.bin"), "launcher build 0.3.4").has_value());
  ReleaseOptions o = Options(Game(1, "v1"), "1.0.0", kT1);
  o.LauncherFile = Path("launcher.bin");
  o.LauncherVersion = "0.3.4";
  ASSERT_TRUE(Publish(o).has_value());
  Channel c = Current();
  ASSERT_TRUE(c.HasLauncher);
  EXPECT_EQ(c.Launcher.Version, "0.3.4");
  EXPECT_EQ(c.Launcher.Blob.SHA256, Sum(std::string_view("launcher build 0.3.4")));
  EXPECT_EQ(c.Launcher.Blob.Size, 20);
  EXPECT_EQ(ReadText(Store() + "/" + LauncherKey(c.Launcher.Blob.SHA256)), "launcher build 0.3.4");
  EXPECT_TRUE(VerifyLive().Problems.empty());

  ASSERT_TRUE(WriteFileAtomic(Store() + "/" + LauncherKey(c.Launcher.Blob.SHA256), "tampered").has_value());
  auto v = VerifyLive();
  // Exactly one problem: the chunks and the manifest are untouched, and only the launcher's
  // content no longer fits its name.
  ASSERT_EQ(v.Problems.size(), 1u);
  EXPECT_NE(v.Problems[0].find("launcher/"), std::string::npos) << v.Problems[0];
}

TEST_F(ReleaseTest, ADamagedChunkInTheStoreIsReplacedByTheNextRelease) {
  std::string game = Game(1, "v1");
  ASSERT_TRUE(Publish(Options(game, "1.0.0", kT1)).has_value());
  // Copied by value, because the manifest it comes from is a temporary that ends with this
  // statement.
  const Chunk victim = StoredManifest(Current()).Files.back().Chunks.at(0);
  std::string path = Store() + "/" + ChunkKey(victim.Hash);
  ASSERT_TRUE(WriteFileAtomic(path, "garbage").has_value());
  EXPECT_EQ(VerifyLive().Problems.size(), 1u);

  auto r = Publish(Options(game, "1.0.1", kT2));
  ASSERT_TRUE(r.has_value());
  // An unchanged folder would otherwise write nothing. The damaged chunk counts in both totals, so
  // Repaired is a part of Written and not an addition to it; finding a file of the right name is
  // not enough to reuse it.
  EXPECT_EQ(r->Totals.Written, 1);
  EXPECT_EQ(r->Totals.Repaired, 1);
  EXPECT_TRUE(VerifyLive().Problems.empty());
}

}  // namespace
}  // namespace et::testing_publish
