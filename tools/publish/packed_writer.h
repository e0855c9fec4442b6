// The packed forms of a release's manifest (release/packed_text.h): the manifest alone, and one
// patch against each earlier manifest of the channel that the deltas are made against, so that
// a player updating from one of them fetches a few kilobytes instead of the whole list. Written
// after the manifest's chunks and before the descriptor; a re-run rewrites them (same bytes).
//
// Threads: the calling thread's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "store.h"

namespace et {

// Level of every packed text: the manifest and the index are mostly hash text, which any level
// packs about as well; long-distance matching does the rest.
inline constexpr int kPackLevel = 9;

struct PackedTotals {
  int64_t Objects = 0;  // packed manifest and patches written
  int64_t Patches = 0;  // of those, patches against an earlier manifest
  int64_t Bytes = 0;    // their size
  int64_t SmallestPatch = 0;  // bytes of the smallest patch, 0 without one
};

// Writes PackedManifestKey and, for each of `earlier` (manifest hashes, whose text is read back
// from the store and proven by its hash; a missing or altered one is passed over), a
// ManifestPatchKey when both texts are at most kMaxPatchedManifest long. Not durable: the
// caller's flush before the descriptor covers them.
Result<PackedTotals> WritePackedManifest(const StoreDir& store, std::string_view text, const std::string& hash,
                                         std::span<const std::string> earlier);

}  // namespace et
