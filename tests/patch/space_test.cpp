#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/small_disk.h"
#include "patch/internal/space.h"
#include "update_fixture.h"

namespace et {
namespace {

using namespace fake;
namespace fs = std::filesystem;
using patch::SpaceNeeded;
using patch::SpacePlan;
using patch::StagedFile;

TEST(Space, NeededIsThePeakOfTheStagingAndOfTheCommit) {
  struct Case {
    const char* Name;
    SpacePlan Plan;
    int64_t Block;
    int64_t Want;
  };
  const Case cases[] = {
      {"nothing to rebuild", {}, 4096, 0},
      {"files round up to whole blocks", {{{1, 0}, {4096, 0}, {4097, 0}}, 0, 0}, 4096, 4096 + 4096 + 8192},
      {"a resumed staging file counts what it holds", {{{10000, 8192}}, 0, 0}, 4096, 4096},
      {"a staging file holding more than needed counts as done", {{{100, 1 << 20}}, 0, 0}, 4096, 0},
      {"the record is written after the renames gave room back", {{{8192, 0}}, 8192, 4096}, 4096, 8192},
      {"room given back never offsets the staging files", {{{8192, 0}}, 1 << 30, 0}, 4096, 8192},
      {"a fresh install adds the record", {{{8192, 0}}, 0, 100}, 4096, 8192 + 4096},
      {"the record beyond what the renames gave back", {{{8192, 0}}, 4096, 3 * 4096}, 4096, 8192 + 2 * 4096},
      {"no block size counts bytes", {{{10, 3}}, 0, 5}, 1, 12},
  };
  for (const Case& c : cases) EXPECT_EQ(SpaceNeeded(c.Plan, c.Block), c.Want) << c.Name;
}

TEST(Space, TheAmountIsShownRoundedUpInDecimalUnits) {
  const std::pair<int64_t, const char*> cases[] = {
      {1, "0.1 MB"},           {100'000, "0.1 MB"},       {100'001, "0.2 MB"},         {1'000'000, "1.0 MB"},
      {999'999'999, "1000.0 MB"}, {1'000'000'000, "1.0 GB"}, {1'200'000'000, "1.2 GB"}, {1'200'000'001, "1.3 GB"},
      {1'234'000'000'000, "1234.0 GB"},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(FormatBytesUp(bytes), want) << bytes;
  EXPECT_EQ(NotEnoughSpaceSentence(SpaceShortfall{1'300'000'000, 100'000'000, "/home/ann/Game"}),
            "Not enough disk space: 1.2 GB more is needed in /home/ann/Game.");
}

// An update on a real 8 MiB file system, which the whole rebuild must fit in at once.
class SmallDiskUpdate : public Pipeline {
 protected:
  void SetUp() override {
    if (!disk_.usable()) GTEST_SKIP() << SmallDisk::why();
    Pipeline::SetUp();
    u_.Dir = disk_.path() + "/Game";
  }
  // A file of `mib` MiB in 1 MiB chunks, its bytes from `seed`.
  File MiB(const std::string& path, int mib, uint32_t seed) {
    std::vector<std::string> pieces;
    for (int i = 0; i < mib; ++i) pieces.push_back(Content(seed * 100 + i, 1 << 20));
    return store_.AddFile(path, pieces);
  }
  std::vector<std::string> StagingFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(stateDir(u_) + "/staging", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.push_back(it->path().string());
    return out;
  }

  SmallDisk disk_{"8m"};
};

TEST_F(SmallDiskUpdate, ARebuildLargerThanTheFreeRoomStopsBeforeAnyChunk) {
  Channel c = store_.Publish({MiB("game.bin", 5, 1), MiB("data/a.pak", 5, 2)});
  auto [report, err] = Run(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ErrorKind::DiskFull) << err.message();
  EXPECT_TRUE(err.shortfall()) << err.message();
  const SpaceShortfall* s = err.shortfall();
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->Needed, 10 << 20);
  EXPECT_LT(s->Available, 8 << 20);
  EXPECT_EQ(s->Folder, u_.Dir);
  EXPECT_NE(err.message().find("espace disque insuffisant"), std::string::npos) << err.message();
  EXPECT_EQ(Chunks(), 0);
  EXPECT_EQ(report.Downloaded, 0);
  EXPECT_TRUE(StagingFiles().empty());
}

TEST_F(SmallDiskUpdate, AReplacedFileGivesItsRoomBackOnlyAfterItsSuccessorIsWhole) {
  Install(store_.Publish({MiB("game.bin", 5, 1)}, "1.0"));
  // 5 MiB more while the old 5 MiB stay until the commit: 10 MiB do not fit in 8.
  Channel next = store_.Publish({MiB("game.bin", 5, 3)}, "2.0", At("2025-03-02T18:00:00Z"));
  const int before = Chunks();
  auto [report, err] = Run(next);
  EXPECT_EQ(err.code(), ErrorKind::DiskFull) << err.message();
  EXPECT_TRUE(err.shortfall()) << err.message();
  EXPECT_EQ(Chunks(), before);
  // A smaller successor fits beside it.
  Channel small = store_.Publish({MiB("game.bin", 2, 4)}, "3.0", At("2025-03-03T18:00:00Z"));
  Install(small);
  EXPECT_EQ(fs::file_size(localPath(u_, "game.bin")), 2u << 20);
}

TEST_F(SmallDiskUpdate, AResumedStagingFileCountsWhatItAlreadyHolds) {
  File big = MiB("game.bin", 6, 5);
  Channel c = store_.Publish({big});
  // An interrupted run left the whole file in staging: 6 MiB of the 8 are taken by it.
  std::string whole;
  for (int i = 0; i < 6; ++i) whole += Content(500 + i, 1 << 20);
  fs::create_directories(fs::path(stagingPath(u_, "game.bin")).parent_path());
  WriteText(stagingPath(u_, "game.bin"), whole);
  Report r = Install(c);
  EXPECT_EQ(r.Downloaded, 0);
  EXPECT_EQ(fs::file_size(localPath(u_, "game.bin")), 6u << 20);
}

// The limit binds the workers together: eight of them take as long as one would. Only a lower
// bound on the time is asserted, which no slow machine can break.
TEST_F(Pipeline, AllWorkersShareOneDownloadLimit) {
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < 16; ++i) pieces.push_back(Content(900 + i, 4000));
  File f = store_.AddFile("game.bin", pieces);
  Channel c = store_.Publish({f});
  int64_t stored = 0;
  for (const Chunk& k : f.Chunks) stored += k.Stored;
  u_.Workers = 8;
  u_.DownloadLimit = stored;  // one second for the whole, less the bucket's tenth
  const auto start = std::chrono::steady_clock::now();
  Report r = Install(c);
  EXPECT_EQ(r.Downloaded, stored);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(850));
}

}  // namespace
}  // namespace et
