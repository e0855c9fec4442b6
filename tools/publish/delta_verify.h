// Checks the deltas a store offers for one manifest, as a client would use them: the index
// reads under the client's limits, and every delta object is there with its size and hash,
// and rebuilds its target chunk from its base chunks (when the store still has them).
//
// Threads: belongs to the calling thread; runs `threads` workers of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "release/digest.h"
#include "release/manifest.h"
#include "store.h"

namespace et {

struct DeltaCheck {
  bool Indexed = false;  // the store has an index for the manifest
  int64_t Deltas = 0;    // entries checked
  int64_t Bytes = 0;     // their stored size
  // Entries whose object is sound but whose base chunks a prune removed with an older release:
  // checked by size and hash, not rebuilt (players rebuild them from their own copy).
  int64_t Unbased = 0;
  std::vector<std::string> Problems;  // one line each, in index order
};

// A store without an index for `manifest_hash` offers no deltas, which is no problem. Errors:
// cancellation of `ctx` only; everything the store gets wrong is a problem of the result.
Result<DeltaCheck> VerifyDeltas(const StoreDir& store, const Manifest& m, const Digest& manifest_hash, int threads,
                                const Context& ctx);

}  // namespace et
