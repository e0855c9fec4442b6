/*
 * Checks how a byte stream is split into content-defined chunks, using generated data whose seeds
 * are fixed so that runs repeat. CutWhole calls FindCut on data held whole and gives the reference
 * lengths, while CutStreamed feeds the same bytes through SplitStream in small or uneven reads.
 * The tests compare the two, then probe the rolling hash, the effect of an insertion, the size
 * limits, constant and empty input, and a recorded list of cuts.
 */
#include "chunker.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_stream.h"

namespace et {
namespace {

// Each draw fills eight bytes and the last copy is shortened to fit: for n = 100 the copy at i =
// 96 takes 4 bytes.
std::vector<uint8_t> RandomData(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(d.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return d;
}

ChunkerParams Params(int64_t avg) {
  auto p = ChunkerParams::ForAverage(avg);
  EXPECT_TRUE(p.has_value());
  return p.value_or(ChunkerParams{});
}

// Chunk lengths of `data` read whole.
std::vector<size_t> CutWhole(std::span<const uint8_t> data, const ChunkerParams& p) {
  std::vector<size_t> out;
  while (!data.empty()) {
    // The true flag says that no bytes follow, so the remainder comes out as a last chunk. The
    // loop ends only because FindCut returns at least 1 for data that is not empty.
    size_t n = FindCut(data, p, true);
    out.push_back(n);
    data = data.subspan(n);
  }
  return out;
}

// Chunk lengths when `data` is streamed in reads of `window` bytes, each read possibly short.
std::vector<size_t> CutStreamed(std::span<const uint8_t> data, const ChunkerParams& p, size_t window, bool ragged) {
  std::vector<size_t> out;
  size_t pos = 0, call = 0;
  ReadFn read = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), data.size() - pos);
    // The result lies in 1..n, so a short read is never mistaken for the end: with n = 100 the
    // first call gives 1 + 7919 % 100 = 20 bytes.
    if (ragged && n > 1) n = 1 + (++call * 7919) % n;  // short reads of varying length
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  };
  std::vector<uint8_t> joined;
  auto s = SplitStream(read, window, p, [&](std::span<const uint8_t> c) -> Status {
    out.push_back(c.size());
    joined.insert(joined.end(), c.begin(), c.end());
    return {};
  });
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), data.begin(), data.end())) << "chunks must rebuild the input";
  return out;
}

TEST(ChunkerTest, CutPointsDoNotDependOnTheReadingWindows) {
  ChunkerParams p = Params(4096);
  auto data = RandomData(300'000, 1);
  auto whole = CutWhole(data, p);
  ASSERT_GT(whole.size(), 30u);
  // With an average of 4096 the maximum chunk is 16384, so the windows range from a single byte,
  // through exactly one maximum chunk, to more than the whole 300,000 bytes.
  for (size_t window : {size_t{1}, size_t{100}, size_t{4095}, size_t{16384}, size_t{65536}, size_t{1} << 20}) {
    EXPECT_EQ(CutStreamed(data, p, window, false), whole) << "window " << window;
    EXPECT_EQ(CutStreamed(data, p, window, true), whole) << "ragged window " << window;
  }
}

TEST(ChunkerTest, RollingHashEqualsTheHashOfTheLast64BytesAtEveryOffset) {
  auto data = RandomData(5000, 2);
  uint64_t fp = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    fp = GearRoll(fp, data[i]);
    // At i = 100 the span starts at 37 and holds 64 bytes; before offset 63 it holds everything
    // read so far.
    size_t from = i >= 63 ? i - 63 : 0;
    ASSERT_EQ(fp, GearHash(std::span(data).subspan(from, i - from + 1))) << "offset " << i;
  }
}

TEST(ChunkerTest, AnInsertionChangesOnlyTheChunksAroundIt) {
  ChunkerParams p = Params(8192);
  auto before = RandomData(1'000'000, 3);
  auto after = before;
  auto extra = RandomData(777, 4);
  after.insert(after.begin() + 500'000, extra.begin(), extra.end());

  auto chunksOf = [&](const std::vector<uint8_t>& d) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    for (size_t n : CutWhole(d, p)) {
      out.emplace_back(d.begin() + static_cast<ptrdiff_t>(pos), d.begin() + static_cast<ptrdiff_t>(pos + n));
      pos += n;
    }
    return out;
  };
  auto old = chunksOf(before);
  std::set<std::vector<uint8_t>> known(old.begin(), old.end());
  int fresh = 0;
  // Chunks are compared by content, not position, so those after the insertion count as known once
  // the cuts fall on the same bytes again.
  for (const auto& c : chunksOf(after)) fresh += !known.count(c);
  EXPECT_GE(fresh, 1);
  EXPECT_LE(fresh, 2) << "of " << old.size() << " chunks";
}

TEST(ChunkerTest, ChunksStayWithinTheirBoundsAndNearTheAverage) {
  for (int64_t avg : {int64_t{1024}, int64_t{65536}, int64_t{1} << 20}) {
    ChunkerParams p = Params(avg);
    EXPECT_EQ(p.Min, static_cast<size_t>(avg / 4));
    EXPECT_EQ(p.Max, static_cast<size_t>(avg * 4));
    // The largest average gets 40 times its size, 40 MiB, instead of 200 times, which keeps the
    // test's memory and time down.
    auto data = RandomData(static_cast<size_t>(avg) * (avg < (1 << 20) ? 200 : 40), 5);
    auto cuts = CutWhole(data, p);
    // The last chunk is left out because the end of the data may cut it below the minimum.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      ASSERT_GT(cuts[i], p.Min);
      ASSERT_LE(cuts[i], p.Max);
    }
    double mean = static_cast<double>(data.size()) / static_cast<double>(cuts.size());
    EXPECT_GT(mean, 0.7 * static_cast<double>(avg)) << avg;
    EXPECT_LT(mean, 1.5 * static_cast<double>(avg)) << avg;
  }
}

TEST(ChunkerTest, UniformContentIsCutIntoEqualChunks) {
  // Over constant bytes the hash settles on one value: either it cuts at the first candidate
  // every time or it never does and every chunk is the maximum.
  ChunkerParams p = Params(4096);
  std::vector<uint8_t> zeros(100'000, 0);
  auto cuts = CutWhole(zeros, p);
  // 100,000 bytes give 7 chunks at the maximum of 16384, or 98 at 1025, so there are several full
  // chunks to compare before the short last one.
  ASSERT_GT(cuts.size(), 2u);
  EXPECT_TRUE(cuts[0] == p.Max || cuts[0] == p.Min + 1) << cuts[0];
  for (size_t i = 0; i + 1 < cuts.size(); ++i) EXPECT_EQ(cuts[i], cuts[0]);
}

TEST(ChunkerTest, SizesAreBoundedAndTheMaximumNeverPasses8MiB) {
  EXPECT_FALSE(ChunkerParams::ForAverage(1023).has_value());
  EXPECT_FALSE(ChunkerParams::ForAverage((8 << 20) + 1).has_value());
  ChunkerParams big = Params(8 << 20);
  EXPECT_EQ(big.Max, size_t{8} << 20);
  // Four times 4 MiB would be 16 MiB; the cap halves it.
  EXPECT_EQ(Params(4 << 20).Max, size_t{8} << 20);
}

TEST(ChunkerTest, EmptyAndShortInputs) {
  ChunkerParams p = Params(4096);
  EXPECT_EQ(FindCut({}, p, true), 0u);
  std::vector<uint8_t> empty;
  EXPECT_TRUE(CutStreamed(empty, p, 100, false).empty());
  auto tail = RandomData(100, 6);
  EXPECT_EQ(FindCut(tail, p, true), 100u);
  EXPECT_EQ(FindCut(tail, p, false), 0u) << "more bytes may follow: no cut yet";
}

// The cut points are part of what a store holds: if they moved, no chunk of an earlier release
// would be reused. These were recorded once from the fixed gear table.
TEST(ChunkerTest, CutPointsAreStableAcrossBuilds) {
  std::vector<uint8_t> data(200'000);
  uint64_t x = 0x2545F4914F6CDD1DULL;
  // The bytes come from integer shifts alone, so they are the same on every platform and only a
  // change in the cutting can move the recorded lengths.
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  auto cuts = CutWhole(data, Params(8192));
  std::vector<size_t> first(cuts.begin(), cuts.begin() + std::min<size_t>(8, cuts.size()));
  EXPECT_EQ(first, (std::vector<size_t>{3061, 8894, 13013, 5042, 10391, 11447, 10127, 16105}));
}

}  // namespace
}  // namespace et
