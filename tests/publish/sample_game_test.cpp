/*
 * Tests the sample game generator on which the publishing tests rely: equal arguments give equal
 * bytes, and version 2 differs from version 1 in known ways. Games are built in the fixture's
 * folder and compared as file contents. One test also runs the generated executable through the
 * shell and reads the arguments it recorded.
 */
#include "sample_game.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "publish_fixture.h"

namespace et::testing_publish {
namespace {

using SampleGameTest = PublishTest;

TEST_F(SampleGameTest, TheSameArgumentsGiveTheSameBytes) {
  std::string a = Game(1, "a"), b = Game(1, "b");
  auto sa = Snapshot(a), sb = Snapshot(b);
  ASSERT_EQ(sa.size(), 11u);
  auto it = sb.begin();
  for (const auto& [path, bytes] : sa) {
    // The snapshots are ordered by path, so both walks advance together. Cutting off each folder's
    // own prefix leaves the relative paths to compare.
    EXPECT_EQ(path.substr(a.size()), it->first.substr(b.size()));
    EXPECT_EQ(bytes, it->second) << path;
    ++it;
  }
  EXPECT_EQ(ReadText(Path("a-notes.txt")), SampleNotes(1));
}

TEST_F(SampleGameTest, VersionTwoChangesAddsRemovesRenamesAndInsertsInTheMiddle) {
  std::string v1 = Game(1, "v1"), v2 = Game(2, "v2");
  auto file = [](const std::string& dir, const char* rel) { return ReadText(dir + "/" + rel); };

  std::string w1 = file(v1, "data/world.pak"), w2 = file(v2, "data/world.pak");
  // The offset depends on the scale, so it must be the one Game() passes.
  int64_t at = SampleInsertOffset(kScaleMb);
  ASSERT_EQ(w2.size(), w1.size() + kSampleInsertSize);
  // Bytes before the insertion stay in place, and those after it move by exactly
  // kSampleInsertSize.
  EXPECT_EQ(w2.substr(0, at), w1.substr(0, at));
  EXPECT_EQ(w2.substr(at + kSampleInsertSize), w1.substr(at));

  std::string t1 = file(v1, "data/textures.pak"), t2 = file(v2, "data/textures.pak");
  EXPECT_EQ(t1.size(), t2.size());
  EXPECT_NE(t1, t2);
  EXPECT_NE(file(v1, "config/settings.ini"), file(v2, "config/settings.ini"));
  EXPECT_EQ(file(v1, "data/audio.bank"), file(v2, "data/sound/audio.bank"));
  EXPECT_EQ(file(v1, "bin/embertide-game"), file(v2, "bin/embertide-game"));
  EXPECT_TRUE(fs::exists(v1 + "/data/legacy.dat"));
  EXPECT_FALSE(fs::exists(v2 + "/data/legacy.dat"));
  EXPECT_FALSE(fs::exists(v2 + "/data/audio.bank"));
  EXPECT_TRUE(fs::exists(v2 + "/data/dlc/harbor.pak"));

  // Tens of MB at the default scale; about the asked scale here.
  int64_t total = 0;
  for (const auto& [path, bytes] : Snapshot(v1)) total += static_cast<int64_t>(bytes.size());
  // At scale 3 the tolerance is 5% of 3,000,000, so 2.85 to 3.15 million bytes pass.
  EXPECT_NEAR(static_cast<double>(total), kScaleMb * 1e6, 0.05 * kScaleMb * 1e6);
}

TEST_F(SampleGameTest, NotesHaveTheScreensShape) {
  std::string two = SampleNotes(2);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(two.rfind("Version 2.0.0\nNew\n- ", 0), 0u) << two;
  EXPECT_NE(two.find("\nFixes\n- "), std::string::npos);
  EXPECT_NE(two.find("\n──────────────\n"), std::string::npos);
  EXPECT_NE(two.find("Version 1.0.1 (hotfix)"), std::string::npos);
  EXPECT_EQ(SampleNotes(1).find("─"), std::string::npos);
}

TEST_F(SampleGameTest, TheGameRecordsItsArgumentsAndExits0) {
  std::string game = Game(1, "g");
  std::string exe = game + "/bin/embertide-game";
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  int status = std::system(("'" + exe + "' -windowed -AccountUrl=https://a.example/x").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The variable redirects the record, so the file beside the executable must still hold the first
  // run's arguments.
  status = std::system(("EMBERTIDE_GAME_RECORD='" + Path("record.txt") + "' '" + exe + "' second").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(game + "/bin/game-args.txt"), "-windowed -AccountUrl=https://a.example/x\n");
  EXPECT_EQ(ReadText(Path("record.txt")), "second\n");
}

TEST_F(SampleGameTest, RefusesAFolderInUseAndBadArguments) {
  std::string game = Game(1, "g");
  SampleGameOptions o{game, 2, 1, ""};
  EXPECT_FALSE(MakeSampleGame(o).has_value());
  // Only version 2 has this folder, so its absence shows that the refused call did not start
  // adding files.
  EXPECT_FALSE(fs::exists(game + "/data/dlc"));
  // Version 3 and scale 0 are refused even though their folders are unused.
  EXPECT_FALSE(MakeSampleGame({Path("x"), 3, 1, ""}).has_value());
  EXPECT_FALSE(MakeSampleGame({Path("y"), 1, 0, ""}).has_value());
}

}  // namespace
}  // namespace et::testing_publish
