// The deltas of a release: for each new chunk of a changed file, a delta against the chunks that
// stood at the same place (the byte range it covers, in the same path) in each of the channel's
// earlier releases, kept when clearly smaller than the stored chunk; then the index that offers
// them. Objects go first, flushed, the index after them; the caller writes the
// descriptor last, so a client never finds an index naming a missing object.
//
// Threads: each function belongs to the calling thread; WriteDeltas runs `threads` workers of
// its own and returns once they have ended.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "release/digest.h"
#include "release/manifest.h"
#include "history.h"
#include "store.h"

namespace et {

// Earlier releases diffed against when no flag says otherwise. Depth 1 serves players one
// release behind, 2 those who skipped one too, at twice the work for the changed chunks.
inline constexpr int kDefaultDeltaDepth = 2;
inline constexpr int kMaxDeltaDepth = 8;

// A delta is kept when at most this share of the stored chunk (numerator / 4): fetching one
// costs a request like the chunk, so a small saving is not worth an object.
inline constexpr int64_t kDeltaKeepQuarters = 3;

struct DeltaTotals {
  int64_t Earlier = 0;       // earlier releases diffed against
  int64_t Candidates = 0;    // (base, target) pairs tried
  int64_t Offered = 0;       // deltas in the index
  int64_t Written = 0;       // of those, objects written by this run
  int64_t Reused = 0;        // of those, objects found intact in the store
  int64_t OfferedBytes = 0; // their stored size
  int64_t WrittenBytes = 0;
  int64_t ReplacedBytes = 0;  // stored size of the chunks they stand for, one per offered delta
  int64_t IndexBytes = 0;     // the index as a document
  int64_t PackedIndexBytes = 0;  // and packed (PackedDeltaIndexKey)
};

// The manifests of the channel's earlier releases, newest first, at most `depth` of them and
// each once: from the store's history when there is one (the releases that were current on the
// channel and whose objects no prune removed), else from the channel's current descriptor
// alone. A release whose manifest is missing or damaged is passed over. Nothing (and no error)
// when there is none; an error only when the store cannot be read.
// `hashes`, when given, receives the hash of each manifest returned, in the same order.
Result<std::vector<Manifest>> EarlierManifests(const StoreDir& store, const std::string& channel, int depth,
                                               std::span<const uint8_t> pub, const History* history,
                                               std::vector<std::string>* hashes = nullptr);

struct DeltaPair {
  std::vector<Chunk> Bases;  // in file order
  Chunk Target;
};

// The deltas worth trying, in manifest order: every chunk of `next` that an earlier manifest
// lacks, against the chunks of that manifest's file of the same path that overlap its byte
// range. Usually one; where an edit moved a chunk boundary, the new chunk spans parts of two,
// and a delta against one alone would carry the other part whole. More than kMaxDeltaBases
// overlapping chunks: those overlapping most, kept in file order. Repeated (bases, target)
// once; at most `per_target` deltas for one target and `max_pairs` in all.
std::vector<DeltaPair> PlanDeltas(const Manifest& next, std::span<const Manifest> earlier, int per_target,
                                  int64_t max_pairs);

// Writes the deltas of `next` (named `manifest_hash`) against `earlier` into the store, at
// zstd `level` on `threads` workers, then its index at DeltaIndexKey and packed at
// PackedDeltaIndexKey (durable), unless no delta was kept. Base and target chunks are read from the store; a base that is missing or does
// not decode is passed over. Delta objects go under their own hash; one already there and
// intact is not written again. Errors: the
// store cannot be read or written, a delta does not decode back, cancellation of `ctx`.
Result<DeltaTotals> WriteDeltas(const StoreDir& store, const Manifest& next, const Digest& manifest_hash,
                                std::span<const Manifest> earlier, int level, int threads, const Context& ctx);

}  // namespace et
