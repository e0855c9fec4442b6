// Content-defined chunking: where a file is cut into chunks depends only on the bytes near each
// cut, so an insertion in the middle of a file changes the chunks around it and no others.
//
// The cut rule (gear hash, normalised by one bit each way):
//   fp = (fp << 1) + kGear[byte] over the bytes of a chunk; since every step shifts left, fp
//   after byte i depends on bytes i-63..i only. Hashing starts 64 bytes before the minimum
//   length, so every decision is a function of the 64 bytes ending at the candidate position.
//   A cut follows byte i (i counted from the chunk's start) when
//     min <= i < avg  and the top (bits + 1) bits of fp are all zero (cuts are rarer early), or
//     avg <= i < max  and the top (bits - 1) bits of fp are all zero (cuts are likelier late),
//   with bits = log2(avg) rounded; with no such byte the chunk is max bytes long.
//   The two masks narrow the spread of chunk sizes. They also make a decision depend on the
//   distance from the chunk's start, which slows the return to the old cut points after an
//   edit: with two bits each way an insertion cost about 1.9 new chunks on average (up to 8),
//   with one bit 1.3 (rarely above 3), hence one.
// The gear table is a fixed function of a fixed seed: changing it would move every cut point
// and lose the reuse of every chunk already published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/core/error.h"
#include "release/codec.h"

namespace et {

struct ChunkerParams {
  size_t Min = 0;
  size_t Avg = 0;
  size_t Max = 0;
  uint64_t MaskEarly = 0;  // used before avg: more bits, fewer cuts
  uint64_t MaskLate = 0;   // used from avg on: fewer bits, more cuts

  inline static constexpr int64_t kLowestAverage = 1024;
  inline static constexpr int64_t kHighestMax = kMaxChunkSize;  // what a client decodes

  // Average `avg` bytes, minimum a quarter and maximum four times that, the maximum never
  // above 8 MiB. Error when `avg` is below 1 KiB or above 8 MiB.
  static Result<ChunkerParams> ForAverage(int64_t avg);
};

// The length of the chunk that starts at data[0]. With `final` false the caller promises more
// bytes may follow `data`; the answer is then 0 ("need more") unless a cut is found or data
// already holds max bytes. With `final` true `data` is the rest of the file and the answer is
// never 0 unless `data` is empty. Pure: no state, no allocation, safe from any thread.
size_t FindCut(std::span<const uint8_t> data, const ChunkerParams& p, bool final);

// The gear hash of a window computed from scratch (for tests of the rolling form).
uint64_t GearHash(std::span<const uint8_t> window);
// One rolling step.
uint64_t GearRoll(uint64_t fp, uint8_t byte);

}  // namespace et
