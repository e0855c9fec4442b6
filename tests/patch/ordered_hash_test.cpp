/*
 * Exercises the hashing of a rebuilt file whose chunks arrive in any order. The fixture describes
 * one file and creates its staging copy; tests then write each chunk at its offset, report it, and
 * look at the region the report settled and at the file's verdict. The staging file must exist
 * before a chunk is placed, and a chunk's bytes must be in it before they are reported, because
 * chunks ahead of their turn are read back from there.
 */
#include "patch/internal/ordered_hash.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/folder.h"
#include "release/hash.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"

namespace et::patch {
namespace {

using Verdict = OrderedHashes::Verdict;

// The span only borrows the string's bytes, so the string must outlive the call that receives it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One rebuilt file of the given chunk contents, its staging file created at full size.
class OrderedHashesTest : public ::testing::Test {
 protected:
  // Starts afresh on each call, so one test can run several layouts. It replaces files_, so call
  // it before building the OrderedHashes that is handed *files_.
  void Use(const std::vector<std::string>& parts) {
    parts_ = parts;
    file_ = File{"a.bin", 0, {}, {}};
    offs_.clear();
    std::string whole;
    for (const auto& p : parts) {
      // The size so far is the next chunk's offset: parts of 9000, 5000, 12000 and 1 bytes start
      // at 0, 9000, 14000 and 26000, for a size of 26001.
      offs_.push_back(file_.Size);
      file_.Chunks.push_back(Chunk{DigestOf(p), static_cast<int64_t>(p.size()), 0});
      file_.Size += static_cast<int64_t>(p.size());
      whole += p;
    }
    file_.SHA256 = DigestOf(whole);
    rebuild_ = {&file_};
    files_ = std::make_unique<FileSet>(game_);
    // Index 0 is the number Place and verdict(0) use for this file, and it matches its position in
    // rebuild_.
    ASSERT_EQ(files_->create("staging/a.bin", file_.Size).value(), 0u);
  }
  // Writes chunk j as the assembly or a worker would, then reports it.
  OrderedHashes::Settled Place(OrderedHashes& h, size_t j) {
    EXPECT_TRUE(files_->writeAt(0, Bytes(parts_[j]), offs_[j]));
    return h.placed(0, j, Bytes(parts_[j]));
  }

  // Members are destroyed in reverse order, so files_ goes before the folder and the temporary
  // directory it works in.
  TempDir dir_;
  Folder game_ = Folder::Open(dir_.path()).value();
  std::unique_ptr<FileSet> files_;  // a new one for every file
  std::vector<std::string> parts_;
  std::vector<int64_t> offs_;
  File file_;
  std::vector<const File*> rebuild_;
};

TEST_F(OrderedHashesTest, AnyOrderOfPlacementGivesTheFileHashAndSettlesEveryByteOnce) {
  const std::vector<std::vector<size_t>> orders = {
      {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 0, 1, 3}, {0, 3, 1, 2},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    Use({fake::Content(1, 9000), fake::Content(2, 5000), fake::Content(3, 12000), fake::Content(4, 1)});
    OrderedHashes h(rebuild_, *files_);
    int64_t settledTo = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      EXPECT_EQ(h.verdict(0), Verdict::Unknown);
      auto s = Place(h, order[k]);
      // A zero length means nothing settled yet, as when chunk 1 comes first in {1, 0, 3, 2}; its
      // bytes must be counted by a later placement.
      if (s.Len == 0) continue;
      EXPECT_EQ(s.Off, settledTo) << "settled regions follow each other";
      settledTo += s.Len;
    }
    EXPECT_EQ(settledTo, file_.Size);
    EXPECT_EQ(h.verdict(0), Verdict::Right);
  }
}

// A chunk placed ahead of its turn is hashed from the staging file, not from the caller's
// buffer: whatever the file holds by then is what the verdict is about.
TEST_F(OrderedHashesTest, ChunksPlacedAheadAreHashedAsTheStagingFileHoldsThem) {
  Use({fake::Content(1, 4000), fake::Content(2, 4000), fake::Content(3, 4000)});
  OrderedHashes h(rebuild_, *files_);
  Place(h, 2);
  Place(h, 1);
  std::string altered = parts_[1];
  altered[10] ^= 1;
  // Flips a bit at file offset 4010 after chunk 1 was reported but while chunk 0 is still missing,
  // so chunk 1 has not been hashed yet.
  ASSERT_TRUE(files_->writeAt(0, Bytes(altered), offs_[1]));
  Place(h, 0);
  EXPECT_EQ(h.verdict(0), Verdict::Wrong);
}

TEST_F(OrderedHashesTest, VerdictsOfWrongHashesEmptyFilesAndUnreadableChunks) {
  {
    SCOPED_TRACE("the manifest's file hash is not the hash of its chunks");
    Use({fake::Content(1, 3000), fake::Content(2, 3000)});
    // rebuild_ points at file_, so the changed hash is what the OrderedHashes built next compares
    // against.
    file_.SHA256 = DigestOf("something else");
    OrderedHashes h(rebuild_, *files_);
    Place(h, 0);
    Place(h, 1);
    EXPECT_EQ(h.verdict(0), Verdict::Wrong);
  }
  {
    SCOPED_TRACE("one chunk: the chunk's checked hash stands for the file's");
    TempDir d;
    Folder g = Folder::Open(d.path()).value();
    FileSet fs(g);
    File one{"one.bin", 3, DigestOf("abc"), {Chunk{DigestOf("abc"), 3, 0}}};
    // The chunk matches its own hash, yet the file's listed hash is that of other bytes, so the
    // verdict must be Wrong.
    File other{"other.bin", 3, DigestOf("xyz"), {Chunk{DigestOf("abc"), 3, 0}}};
    // A file without chunks gets no placed call; its verdict comes from comparing its listed hash
    // with that of no bytes.
    File empty{"empty.bin", 0, DigestOf(""), {}};
    File emptyWrong{"empty2.bin", 0, DigestOf("x"), {}};
    std::vector<const File*> list = {&one, &other, &empty, &emptyWrong};
    for (const File* f : list) ASSERT_TRUE(fs.create(f->Path, f->Size));
    OrderedHashes h(list, fs);
    EXPECT_EQ(h.placed(0, 0, Bytes("abc")).Len, 3);
    h.placed(1, 0, Bytes("abc"));
    EXPECT_EQ(h.verdict(0), Verdict::Right);
    EXPECT_EQ(h.verdict(1), Verdict::Wrong);
    EXPECT_EQ(h.verdict(2), Verdict::Right);
    EXPECT_EQ(h.verdict(3), Verdict::Wrong);
  }
  {
    SCOPED_TRACE("a chunk placed ahead that cannot be read back leaves the file to a whole reading");
    Use({fake::Content(1, 3000), fake::Content(2, 3000)});
    OrderedHashes h(rebuild_, *files_);
    Place(h, 1);
    // Cuts the file exactly where chunk 1 begins, so writing chunk 0 still works but reading chunk
    // 1 back cannot.
    std::filesystem::resize_file(dir_.Path("staging/a.bin"), 3000);
    Place(h, 0);
    EXPECT_EQ(h.verdict(0), Verdict::Unknown);
  }
}

// Assembly threads and download workers place chunks of one file at once.
TEST_F(OrderedHashesTest, ConcurrentPlacementsGiveTheFileHash) {
  std::vector<std::string> parts;
  // Sizes vary from chunk to chunk: i = 0 gives 1000 bytes and i = 199 gives 1000 + 7363 % 5000 =
  // 3363.
  for (uint32_t i = 0; i < 200; ++i) parts.push_back(fake::Content(100 + i, 1000 + i * 37 % 5000));
  Use(parts);
  OrderedHashes h(rebuild_, *files_);
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::atomic<size_t> next = 0;
  std::atomic<int64_t> settled = 0;
  {
    // The inner scope joins the threads before the totals are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // The atomic increment gives each position to one thread only, so no chunk is placed twice
        // and writes never overlap.
        for (size_t k; (k = next++) < order.size();) settled += Place(h, order[k]).Len;
      });
  }
  EXPECT_EQ(settled.load(), file_.Size);
  EXPECT_EQ(h.verdict(0), Verdict::Right);
}

}  // namespace
}  // namespace et::patch
