// Chunk deltas: a chunk's content compressed as one Zstandard frame against the content of an
// older chunk (the base), which the frame uses as its reference prefix. A client that holds the
// base fetches the delta in place of the whole chunk when it is smaller.
//
// Threads: DeltaEncoder belongs to one thread at a time. DecodeDelta and ApplyDelta are safe
// from any thread; they share a fixed pool of decoding contexts, one per usable processor, and
// wait when every context is busy.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/core/error.h"
#include "release/manifest.h"

namespace et {

class DeltaEncoder {
 public:
  // Levels 1 to 22; the same level, base and content always give the same bytes.
  explicit DeltaEncoder(int level);
  ~DeltaEncoder();
  DeltaEncoder(const DeltaEncoder&) = delete;
  DeltaEncoder& operator=(const DeltaEncoder&) = delete;

  // One frame carrying the content size and a checksum, whose window just covers base and
  // content. Both at most kMaxChunkSize bytes.
  Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> base, std::span<const uint8_t> content);

 private:
  void* cctx_;
  int level_;
};

// The content a delta rebuilds from `base`. The delta must be exactly one Zstandard frame
// (no skippable frame, nothing after it) that names no dictionary, declares its content size
// (at most kMaxChunkSize), and whose window is at most the base's size plus that content size;
// frames of the library's pre-1.0 formats are refused. The header is checked before anything
// is decoded, and the output is reserved at the declared size. Errors are the decoder's (in
// English), for a delta that does not fit these rules, does not decode, or fails its checksum.
// The caller still has to check the result against the chunk's hash: ApplyDelta does that.
Result<std::vector<uint8_t>> DecodeDelta(std::span<const uint8_t> delta, std::span<const uint8_t> base);

// Rebuilds chunk `target` from `base` and proves it: exactly target.Size bytes whose digest
// is target.Hash. A delta that declares another content size than target.Size is refused
// before anything is allocated or decoded. Errors: "delta du morceau %s : %w" (the decoder's error) or "delta du
// morceau %s : contenu altéré", with the first 12 characters of the target's hash.
Result<std::vector<uint8_t>> ApplyDelta(std::span<const uint8_t> delta, std::span<const uint8_t> base,
                                        const Chunk& target);

}  // namespace et
