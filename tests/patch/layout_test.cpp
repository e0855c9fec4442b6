// Game folders that are not what the previous release left: a file where a folder now belongs
// and the reverse, links, a second patcher, and moves that fail for reasons of their own.
#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include "base/os/os_error.h"
#include "support/faulty_os.h"
#include "update_fixture.h"

namespace et {
namespace {

using namespace fake;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every file below `root` with its content; links are listed with their target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = ReadText(it->path().string());
  }
  return out;
}

using Layout = Pipeline;

TEST_F(Layout, AFileAndAFolderSwapPlacesBetweenReleases) {
  // v1 has the file data/x; v2 makes data/x a folder; v3 makes it a file again. Each time the
  // content of the old entry feeds the new one.
  Install(store_.Publish({store_.AddFile("data/x", {A, B2}), store_.AddFile("keep.bin", {E})}, "1.0"));
  int before = Chunks();
  Report r2 = Install(store_.Publish(
      {store_.AddFile("data/x/inner.bin", {A, D}), store_.AddFile("data/x/more.bin", {B2}), store_.AddFile("keep.bin", {E})},
      "2.0"));
  EXPECT_EQ(r2.Changed, 2);
  EXPECT_EQ(r2.Removed, 1);
  EXPECT_EQ(r2.Reused, static_cast<int64_t>(A.size() + B2.size()));
  EXPECT_EQ(Chunks() - before, 1);  // D alone
  EXPECT_EQ(Game("data/x/inner.bin"), A + D);
  EXPECT_EQ(Game("data/x/more.bin"), B2);

  before = Chunks();
  Report r3 = Install(store_.Publish({store_.AddFile("data/x", {D, B2}), store_.AddFile("keep.bin", {E})}, "3.0"));
  ExpectReport(r3, 1, 2, 0, static_cast<int64_t>(D.size() + B2.size()));
  EXPECT_EQ(Chunks(), before);
  EXPECT_EQ(Game("data/x"), D + B2);
  EXPECT_EQ(Game("keep.bin"), E);
}

TEST_F(Layout, StagingLeftByAnOlderReleaseNeverBlocksANewerOne) {
  // An interrupted update left a staging file where this release needs a folder, and a staging
  // folder where it needs a file.
  WriteText(stagingPath(u_, "data/x"), "half of an older data/x");
  WriteText(stagingPath(u_, "y.bin/old/part"), "older y.bin/old/part");
  Channel c = store_.Publish({store_.AddFile("data/x/z.bin", {B2}), store_.AddFile("y.bin", {C})});
  ExpectReport(Install(c), 2, 0, Stored(store_.AddFile("z", {B2}), 0) + Stored(store_.AddFile("y", {C}), 0), 0);
  EXPECT_EQ(Game("data/x/z.bin"), B2);
  EXPECT_EQ(Game("y.bin"), C);
}

TEST_F(Layout, AFolderInTheWayIsClearedOfTheReleaseButNeverOfThePlayersFiles) {
  u_.Workers = 1;
  Install(store_.Publish({store_.AddFile("data/x.bin/old.bin", {A}), store_.AddFile("z.bin", {E})}, "1.0"));
  Channel v2 = store_.Publish({store_.AddFile("a.bin", {D}), store_.AddFile("data/x.bin", {B2}), store_.AddFile("z.bin", {C})},
                              "2.0");
  WriteText(localPath(u_, "data/x.bin/notes/mine.txt"), "player's notes");
  fs::create_directories(localPath(u_, "data/x.bin/empty/deeper"));

  auto [r, err] = Run(v2);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrFilesInUse)) << err.message();
  EXPECT_TRUE(err.message().starts_with("data/x.bin : ")) << err.message();
  EXPECT_EQ(r.Changed, 0);
  EXPECT_EQ(ReadText(localPath(u_, "data/x.bin/notes/mine.txt")), "player's notes");
  EXPECT_FALSE(Exists(localPath(u_, "data/x.bin/old.bin"))) << "the release's own file is cleared";
  EXPECT_FALSE(Exists(localPath(u_, "a.bin"))) << "nothing is moved while an obstacle stays";
  EXPECT_EQ(Game("z.bin"), E);
  EXPECT_EQ(u_.Installed().first.Version, "1.0");

  // The player moves the notes away; empty folders are cleared and nothing is fetched again.
  fs::remove_all(localPath(u_, "data/x.bin/notes"));
  int before = Chunks();
  ExpectReport(Install(v2), 3, 0, 0, 0);
  EXPECT_EQ(Chunks(), before);
  EXPECT_EQ(Game("data/x.bin"), B2);
  EXPECT_EQ(Game("a.bin"), D);
}

// Like rsync --delete: a folder that only held the previous release's files goes with them; one
// that holds anything else stays, and so does every folder above it.
TEST_F(Layout, FoldersEmptiedOfThePreviousReleaseGoWithIt) {
  Install(store_.Publish({store_.AddFile("maps/old/a.map", {A}), store_.AddFile("maps/old/deep/b.map", {B2}),
                          store_.AddFile("mods/x.pak", {C}), store_.AddFile("logs/y.txt", {D}),
                          store_.AddFile("keep/z.bin", {E}), store_.AddFile("game.bin", {E})},
                         "1.0"));
  WriteText(localPath(u_, "mods/mine.pak"), "the player's mod");
  fs::create_directories(localPath(u_, "logs/empty"));
  Install(store_.Publish({store_.AddFile("keep/new.bin", {A}), store_.AddFile("game.bin", {E})}, "2.0"));

  const struct {
    const char* Folder;
    bool Stays;
  } cases[] = {
      {"maps/old/deep", false}, {"maps/old", false}, {"maps", false},  // only the release's files
      {"mods", true},                                                   // a file of the player's
      {"logs/empty", true},  {"logs", true},                            // a folder of the player's
      {"keep", true},                                                   // the new release's
  };
  for (const auto& c : cases) EXPECT_EQ(fs::is_directory(localPath(u_, c.Folder)), c.Stays) << c.Folder;
  EXPECT_EQ(ReadText(localPath(u_, "mods/mine.pak")), "the player's mod");
  EXPECT_EQ(Game("keep/new.bin"), A);
}

TEST_F(Layout, AFileThePreviousReleaseDidNotListIsNeverRemovedToMakeAFolder) {
  WriteText(localPath(u_, "saves"), "the player's save file");
  auto [r, err] = Run(store_.Publish({store_.AddFile("saves/default.cfg", {A})}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("saves/default.cfg : ")) << err.message();
  EXPECT_EQ(ReadText(localPath(u_, "saves")), "the player's save file");
}

TEST_F(Layout, OnlyAFileHeldBusyIsAFileInUse) {
  Channel c = store_.Publish({store_.AddFile("a.bin", {A})});
  const struct {
    int Err;
    bool InUse;
  } cases[] = {{ETXTBSY, true}, {EBUSY, true}, {EXDEV, false}, {ENOENT, false}, {ENOSPC, false}, {EACCES, false}};
  for (const auto& c2 : cases) {
    SCOPED_TRACE(OsErrorText(c2.Err));
    UpdateResult got;
    {
      FaultyOs faults;
      faults.FailNth(FaultyOs::Rename, 2, c2.Err);  // the move of a.bin, after the manifest is staged
      got = Run(c, faults);
    }
    auto& [r, err] = got;
    ASSERT_TRUE(err);
    EXPECT_EQ(Is(err, ErrFilesInUse), c2.InUse) << err.message();
    EXPECT_NE(err.message().find(OsErrorText(c2.Err)), std::string::npos) << err.message();
    if (c2.InUse) {
      EXPECT_TRUE(err.message().starts_with(ErrFilesInUse.message() + " (a.bin : ")) << err.message();
    }
    EXPECT_EQ(r.Changed, 0);
    EXPECT_FALSE(u_.Installed().second);
  }
  int before = Chunks();
  ExpectReport(Install(c), 1, 0, 0, 0);
  EXPECT_EQ(Chunks(), before);
}

// Links are made here with POSIX calls. On Windows, where Wine makes none, the file layer's
// refusal of reparse points is tested with planted ones (windows_files_test_windows.cpp).
#ifndef _WIN32
TEST_F(Layout, LinksInTheGameFolderAreNeverFollowed) {
  TempDir outside;
  Install(store_.Publish({store_.AddFile("data/a.pak", {A}), store_.AddFile("gone/old.bin", {B2}),
                          store_.AddFile("x.bin", {C})},
                         "1.0"));
  // Someone replaced two folders and a file of the game with links to the outside world; the
  // linked file even has the right content.
  WriteText(outside.Path("data/a.pak"), "outside's own a.pak");
  WriteText(outside.Path("data/other.txt"), "outside's other file");
  WriteText(outside.Path("gone/old.bin"), B2);
  WriteText(outside.Path("x.bin"), C);
  for (const char* p : {"data", "gone", "x.bin"}) {
    fs::remove_all(localPath(u_, p));
    fs::create_symlink(outside.Path(p), localPath(u_, p));
  }
  auto untouched = Snapshot(outside.path());

  Report r = Install(store_.Publish({store_.AddFile("data/a.pak", {A, D}), store_.AddFile("x.bin", {C})}, "2.0"));
  EXPECT_EQ(r.Changed, 2);
  EXPECT_EQ(r.Removed, 0) << "gone/old.bin lies behind a link: not removed";
  EXPECT_EQ(Snapshot(outside.path()), untouched);
  EXPECT_FALSE(fs::is_symlink(localPath(u_, "data")));
  EXPECT_FALSE(fs::is_symlink(localPath(u_, "x.bin")));
  EXPECT_EQ(Game("data/a.pak"), A + D);
  EXPECT_EQ(Game("x.bin"), C);
  EXPECT_TRUE(u_.UpToDate(store_.Publish({store_.AddFile("data/a.pak", {A, D}), store_.AddFile("x.bin", {C})}, "2.0")));
}

TEST_F(Layout, LinksPlantedInTheStateFolderCannotRedirectItsWrites) {
  TempDir outside;
  WriteText(outside.Path("victim"), "precious");
  fs::create_directories(outside.Path("staging"));
  fs::create_directories(outside.Path("state"));
  Channel c = store_.Publish({store_.AddFile("a.bin", {A})});
  // At the names a writer might use for its temporary file, this process's included.
  fs::create_directories(stateDir(u_));
  for (const std::string base : {"state.json", "manifest.json", "channel.json"}) {
    fs::create_symlink(outside.Path("victim"), stateDir(u_) + "/" + base + ".tmp");
    for (int n = 0; n < 64; ++n)
      fs::create_symlink(outside.Path("victim"), fmt::format("{}/{}.{}-{}.tmp", stateDir(u_), base, getpid(), n));
  }
  fs::create_symlink(outside.Path("staging"), stateDir(u_) + "/staging");
  Install(c);
  EXPECT_EQ(ReadText(outside.Path("victim")), "precious");
  EXPECT_TRUE(fs::is_empty(outside.Path("staging")));
  EXPECT_TRUE(u_.UpToDate(c));

  // The state folder itself replaced by a link.
  fs::remove_all(stateDir(u_));
  fs::create_symlink(outside.Path("state"), stateDir(u_));
  Install(c);
  EXPECT_TRUE(fs::is_empty(outside.Path("state")));
  EXPECT_FALSE(fs::is_symlink(stateDir(u_)));
  EXPECT_TRUE(u_.UpToDate(c));
}
#endif  // _WIN32

TEST_F(Layout, ASecondUpdateOfTheSameFolderFailsAtOnceAndChangesNothing) {
  u_.Workers = 1;
  Channel c = store_.Publish({store_.AddFile("a.bin", {A, B2})});
  const std::string stallKey = ChunkKey(Sum(B2));
  store_.SetHook([&](const std::string& key, httplib::Response&) {
    if (key == stallKey) store_.Stall();
    return false;
  });
  auto first = std::async(std::launch::async, [&] { return Run(c); });
  for (int i = 0; i < 500 && store_.Count(stallKey) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store_.Count(stallKey), 1);
  auto during = Snapshot(dir_.path());

  Progresses otherProgress;
  Updater other;
  Configure(other, dir_.path(), otherProgress);
  auto start = std::chrono::steady_clock::now();
  auto [r, err] = other.Update(ctx_, c, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(Is(err, ErrFolderBusy)) << err.message();
  ExpectReport(r, 0, 0, 0, 0);
  EXPECT_EQ(Snapshot(dir_.path()), during);
  EXPECT_EQ(store_.Count(ManifestKey(c.Manifest.SHA256)), 1) << "it stops before fetching anything";

  store_.Unstall();
  auto [r1, err1] = first.get();
  EXPECT_FALSE(err1) << err1.message();
  EXPECT_EQ(Game("a.bin"), A + B2);
  // The lock goes with the update: the next one runs.
  EXPECT_FALSE(other.Update(ctx_, c, true).Error);
}

}  // namespace
}  // namespace et
