// The delta index of a release: which deltas the store offers for the chunks of one manifest,
// at "deltas/<manifest hash>.json", beside the delta objects under "deltas/". Neither is
// signed and nothing older reads them: a client that has verified the descriptor finds the
// index through the manifest's hash, treats it as outside input, and proves every chunk it
// rebuilds from a delta against the manifest's hash anyway.
//
// Format (one compact line):
//   {"version":1,"manifest":HASH,"deltas":[{"target":HASH,"base":HASH,"baseSize":N,
//    "size":N,"sha256":HASH}, ...]}
// "target" is a chunk of the manifest, "base" the older chunk the delta is made against (of
// "baseSize" decoded bytes), "size" and "sha256" the delta object's own length and hash. The
// object's key follows from base and target (DeltaKey), so the index names no path.
//
// Pure functions on values: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/digest.h"

namespace et {

struct DeltaEntry {
  Digest target;
  Digest base;
  int64_t base_size = 0;  // decoded bytes of the base chunk
  int64_t size = 0;       // bytes of the delta object
  Digest sha256;          // of the delta object
};

struct DeltaIndex {
  Digest manifest;
  // Ordered by target, then by size (the smallest delta of a target first), then by base.
  std::vector<DeltaEntry> entries;

  // The entries offered for `target`, smallest first; empty when there are none.
  std::span<const DeltaEntry> For(const Digest& target) const;
};

inline constexpr int kDeltaIndexVersion = 1;

// What a reader accepts; a document beyond any limit is refused whole.
struct DeltaIndexLimits {
  int64_t max_bytes = 64 << 20;     // length of the document
  int64_t max_entries = 1 << 20;    // entries in the document, duplicates included
  int max_per_target = 8;           // deltas kept for one target chunk, the smallest ones
  int64_t max_delta_size = 8 << 20; // a delta larger than the codec's ceiling is never useful
};

// Reads an index with the common JSON reading rules, for the manifest `manifest` (the
// document must name it). Refused whole: a document above the limits, of another version,
// with a hash that is not hash text, a size not positive or above its bound (a base above the
// chunk ceiling), a target equal to its base. Repeated (target, base) pairs keep the first
// entry; beyond max_per_target entries for one target, the larger ones are dropped.
// Errors: "index des deltas : ..." in French.
Result<DeltaIndex> DecodeDeltaIndex(std::string_view json, const Digest& manifest,
                                    const DeltaIndexLimits& limits = {});

// The compact document of `index` (entries in their order).
std::string EncodeDeltaIndex(const DeltaIndex& index);

// "deltas/" + manifest hash + ".json"
std::string DeltaIndexKey(const Digest& manifest);
// "deltas/" + target[0:2] + "/" + base + "-" + target + ".zst"
std::string DeltaKey(const Digest& base, const Digest& target);

}  // namespace et
