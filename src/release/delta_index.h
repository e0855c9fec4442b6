// The delta index of a release: which deltas the store offers for the chunks of one manifest,
// at "deltas/<manifest hash>.json", beside the delta objects under "deltas/". Neither is
// signed and nothing older reads them: a client that has verified the descriptor finds the
// index through the manifest's hash, treats it as outside input, and proves every chunk it
// rebuilds from a delta against the manifest's hash anyway.
//
// Format (one compact line):
//   {"version":1,"manifest":HASH,"deltas":[{"target":HASH,"bases":[{"hash":HASH,"size":N},
//    ...],"size":N,"sha256":HASH}, ...]}
// "target" is a chunk of the manifest; "bases" the older chunks the delta is made against, in
// order: their decoded contents put end to end are the delta's reference prefix (one chunk,
// or the few that an edit moved a chunk boundary across); "size" and "sha256" the delta
// object's own length and hash. Objects are stored under their own hash (DeltaKey), so the
// index names no path and a damaged object can never pass for a sound one.
//
// Pure functions on values: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "release/digest.h"

namespace et {

struct DeltaBase {
  Digest Hash;
  int64_t Size = 0;  // decoded bytes
  friend bool operator==(const DeltaBase&, const DeltaBase&) = default;
  friend auto operator<=>(const DeltaBase&, const DeltaBase&) = default;
};

struct DeltaEntry {
  Digest Target;
  std::vector<DeltaBase> Bases;  // the reference prefix, in order
  int64_t Size = 0;              // bytes of the delta object
  Digest Sha256;                 // of the delta object

  int64_t BaseSize() const;  // the prefix's length
};

struct DeltaIndex {
  Digest Manifest;
  // Ordered by target, then by size (the smallest delta of a target first), then by bases.
  std::vector<DeltaEntry> Entries;

  // The entries offered for `target`, smallest first; empty when there are none.
  std::span<const DeltaEntry> For(const Digest& target) const;
};

inline constexpr int kDeltaIndexVersion = 1;
// Bases of one delta at most; their sizes add up to at most the chunk ceiling.
inline constexpr int kMaxDeltaBases = 4;

// What a reader accepts; a document beyond any limit is refused whole.
struct DeltaIndexLimits {
  int64_t MaxBytes = 64 << 20;     // length of the document
  int64_t MaxEntries = 1 << 20;    // entries in the document, duplicates included
  int MaxPerTarget = 8;           // deltas kept for one target chunk, the smallest ones
  int64_t MaxDeltaSize = 8 << 20; // a delta larger than the codec's ceiling is never useful
};

// Reads an index with the common JSON reading rules, for the manifest `manifest` (the
// document must name it). Refused whole: a document above the limits, of another version,
// with a hash that is not hash text, a size not positive or above its bound, no base or more
// than kMaxDeltaBases, bases adding up to more than the chunk ceiling, a target among its own
// bases. A repeated (target, bases) entry keeps the first; beyond max_per_target entries for
// one target, the larger ones are dropped.
// Errors: "index des deltas : ..." in French.
Result<DeltaIndex> DecodeDeltaIndex(std::string_view json, const Digest& manifest,
                                    const DeltaIndexLimits& limits = {});

// The compact document of `index` (entries in their order).
std::string EncodeDeltaIndex(const DeltaIndex& index);

// "deltas/" + manifest hash + ".json"
std::string DeltaIndexKey(const Digest& manifest);
// "deltas/" + sha256[0:2] + "/" + sha256 + ".zst", from the delta object's own hash
std::string DeltaKey(const Digest& sha256);

}  // namespace et
