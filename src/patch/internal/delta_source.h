// Chunk deltas on the update's side. A release may offer, for a chunk it adds, a small delta
// against older chunks (its bases); a client that holds every base on its disk rebuilds the
// chunk from the delta instead of fetching it whole. A delta is a saving, never a need: a
// missing or unreadable index, a delta that is missing, damaged or rebuilds anything but the
// chunk, a base that no longer reads back with its hash: each ends with the whole chunk, and
// never with an error of the update. Every rebuilt chunk is proven against the manifest's hash
// like a downloaded one, so the unsigned index can waste bandwidth but never let a byte in.
//
// Threads: planDeltas runs on the update's thread; fetchDelta on the download workers, several
// at once; finishDeltas on the update's thread once the workers have ended.
#pragma once

#include <functional>
#include <optional>

#include "patch/internal/update_run.h"

namespace et::patch {

// Where a chunk of the given hash can be read on the disk, if anywhere.
using BaseFinder = std::function<std::optional<BaseAt>(const Digest&)>;

// Fetches the release's delta index (one request, at most Limits.DeltaIndexBytes) and gives each
// chunk of run.downloads whose smallest offered delta is smaller than the chunk and has every
// base on the disk, at the size the index states for it, a plan. Only an update from another release asks: nothing else has the bases.
// Fails only with the cancellation of the update; an index that cannot be had is a log line.
Status planDeltas(UpdateRun& run, const BaseFinder& find);

// Rebuilds chunk `p` from its planned delta and places it everywhere it goes (placeChunk): true
// when it did, false when the chunk must be fetched whole (the fallback's bytes already counted
// through `pool`, the delta's own by the caller on success). Fails
// only with the cancellation of `ctx` or a failed write to a staging file.
Result<bool> fetchDelta(UpdateRun& run, const Context& ctx, const PendingChunk& p, FetchPool& pool);

// Puts the deltas' counts into the report and the fallbacks' bytes into the download total, and
// logs what the deltas saved.
void finishDeltas(UpdateRun& run);

}  // namespace et::patch
