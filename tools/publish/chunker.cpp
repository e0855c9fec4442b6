/*
 * Finds content-defined cut points with a rolling gear hash. ForAverage turns an average size into
 * length limits and two bit masks, and FindCut applies them to the bytes from one chunk's start,
 * returning a length that the caller uses to advance to the next chunk. The hash starts afresh in
 * each call, so the only shared data is the constant table built at compile time.
 */
#include "chunker.h"

#include <algorithm>
#include <array>
#include <bit>

namespace et {
namespace {

constexpr uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::array<uint64_t, 256> MakeGear() {
  std::array<uint64_t, 256> t{};
  uint64_t state = 0x456d626572546964ULL;  // fixed forever: see the header
  for (auto& v : t) v = SplitMix(state);
  return t;
}

constexpr std::array<uint64_t, 256> kGear = MakeGear();

// Hashing begins this many bytes before the first candidate so that fp is already a function
// of a full window there.
constexpr size_t kWindow = 64;

// The guard covers n = 0, where shifting a 64-bit value by 64 would be undefined.
uint64_t TopBits(int n) { return n <= 0 ? 0 : ~uint64_t{0} << (64 - n); }

}  // namespace

Result<ChunkerParams> ChunkerParams::ForAverage(int64_t avg) {
  if (avg < kLowestAverage || avg > kHighestMax)
    return Fail(Errorf("chunk size {} out of range ({} to {} bytes)", avg, kLowestAverage, kHighestMax));
  ChunkerParams p;
  p.Avg = static_cast<size_t>(avg);
  p.Min = p.Avg / 4;
  p.Max = std::min<size_t>(p.Avg * 4, static_cast<size_t>(kHighestMax));
  // log2 rounded to the nearest integer.
  int bits = std::bit_width(p.Avg) - 1;
  // Rounds up from halfway between two powers of two: 1536 gives 10, then (1536 - 1024) * 2
  // reaches 1024, so 11. For 131072 it stays 17, giving masks of 18 and 16 bits.
  if (bits < 63 && (p.Avg - (size_t{1} << bits)) * 2 >= (size_t{1} << bits)) ++bits;
  p.MaskEarly = TopBits(bits + 1);
  p.MaskLate = TopBits(bits - 1);
  return p;
}

uint64_t GearRoll(uint64_t fp, uint8_t byte) { return (fp << 1) + kGear[byte]; }

uint64_t GearHash(std::span<const uint8_t> window) {
  uint64_t fp = 0;
  for (uint8_t b : window) fp = GearRoll(fp, b);
  return fp;
}

size_t FindCut(std::span<const uint8_t> data, const ChunkerParams& p, bool final) {
  const size_t n = data.size();
  if (n <= p.Min) return final ? n : 0;
  const size_t end = std::min(n, p.Max);
  const size_t early = std::min(end, p.Avg);
  const uint8_t* d = data.data();

  uint64_t fp = 0;
  for (size_t i = p.Min > kWindow ? p.Min - kWindow : 0; i < p.Min; ++i) fp = (fp << 1) + kGear[d[i]];
  size_t i = p.Min;
  for (; i < early; ++i) {
    fp = (fp << 1) + kGear[d[i]];
    if ((fp & p.MaskEarly) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    fp = (fp << 1) + kGear[d[i]];
    if ((fp & p.MaskLate) == 0) return i + 1;
  }
  // Past this line n is below p.Max, so more bytes could still produce a cut.
  if (end == p.Max) return p.Max;
  return final ? n : 0;
}

}  // namespace et
