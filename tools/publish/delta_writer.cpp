/*
 * Plans and stores deltas that let a player build a new release's chunks from chunks of earlier
 * ones. EarlierManifests picks the releases to diff against, PlanDeltas pairs each changed chunk
 * with the old chunks at the same place in the same file, and WriteDeltas encodes the pairs in
 * parallel and publishes an index of those worth offering. The new release's chunks must already
 * be in the store, because WriteDeltas reads its targets back from there. Delta objects are
 * written and flushed before the index that names them.
 */
#include "delta_writer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/os/system.h"
#include "release/channel.h"
#include "release/codec.h"
#include "release/delta.h"
#include "release/delta_index.h"
#include "release/packed_text.h"
#include "packed_writer.h"
#include "parallel.h"
#include "release/hash.h"

namespace et {
namespace {

// The decoded content of the chunk `c` from the store; nullopt when it is missing or damaged.
Result<std::optional<std::vector<uint8_t>>> ReadChunk(const StoreDir& store, const Chunk& c) {
  auto data = store.Get(ChunkKey(c.Hash));
  if (!data) return Fail(data.error());
  if (!*data) return std::optional<std::vector<uint8_t>>();
  auto content = DecodeChunk(**data, c);
  // A chunk that does not decode looks the same to the caller as a missing one; only a failed
  // store read is an error.
  if (!content) return std::optional<std::vector<uint8_t>>();
  return std::optional(std::move(*content));
}

// One earlier manifest, with what the plan looks up in it.
struct Earlier {
  // Borrowed, as are the path keys and File pointers below, so the manifest must outlive this
  // object and stay unchanged.
  const Manifest* M;
  std::unordered_set<Digest, DigestHash> Chunks;
  std::unordered_map<std::string_view, const File*> Files;

  explicit Earlier(const Manifest& manifest) : M(&manifest) {
    for (const File& f : manifest.Files) {
      Files.emplace(f.Path, &f);
      for (const Chunk& c : f.Chunks) Chunks.insert(c.Hash);
    }
  }
};

}  // namespace

// Collects up to `depth` usable manifests, newest first, from the channel's history, or from its
// current descriptor alone when the history has no entry for the channel. Unusable candidates are
// skipped; a failed store read is an error.
Result<std::vector<Manifest>> EarlierManifests(const StoreDir& store, const std::string& channel, int depth,
                                               std::span<const uint8_t> pub, const History* history,
                                               std::vector<std::string>* kept) {
  std::vector<Manifest> out;
  if (depth < 1) return out;
  // The candidates' manifest hashes, newest first.
  std::vector<std::string> hashes;
  const std::vector<HistoryRecord>* records = nullptr;
  if (history) {
    auto it = history->Channels.find(channel);
    if (it != history->Channels.end()) records = &it->second;
  }
  if (records) {
    // Records are stored oldest first, hence the reverse walk.
    for (auto r = records->rbegin(); r != records->rend(); ++r) {
      if (r->IsPruned()) continue;
      const std::string& h = r->Descriptor.Manifest.SHA256;
      // A manifest recorded more than once counts once, or it would take up several places of
      // `depth` and yield the same pairs again.
      if (std::find(hashes.begin(), hashes.end(), h) == hashes.end()) hashes.push_back(h);
    }
  } else {
    auto envelope = store.Get(ChannelKey(channel));
    if (!envelope) return Fail(envelope.error());
    if (!*envelope) return out;
    // A descriptor under another key (a forced release) offers nothing to diff against.
    auto c = OpenChannel(**envelope, pub);
    if (!c) return out;
    hashes.push_back(c->Manifest.SHA256);
  }
  for (const std::string& h : hashes) {
    // Counts accepted manifests, not candidates: with depth 2 and a damaged newest manifest, the
    // second and third are used.
    if (static_cast<int>(out.size()) >= depth) break;
    auto text = store.Get(ManifestKey(h));
    if (!text) return Fail(text.error());
    // The hash is checked before decoding, so a damaged manifest is passed over and cannot shape
    // the plan.
    if (!*text || Sum(**text) != h) continue;
    auto m = DecodeManifest(std::string_view(reinterpret_cast<const char*>((*text)->data()), (*text)->size()));
    if (!m || !m->Validate()) continue;
    out.push_back(std::move(*m));
    // Appended together with `out`, so kept[i] is the hash of out[i].
    if (kept) kept->push_back(h);
  }
  return out;
}

// Walks the earlier manifests in the given order, so when a target reaches per_target the first
// ones win; with the order from EarlierManifests those are the newest. A pair is the new chunk
// plus the old chunks it overlaps by file offset, in file order.
std::vector<DeltaPair> PlanDeltas(const Manifest& next, std::span<const Manifest> earlier, int per_target,
                                  int64_t max_pairs) {
  std::vector<DeltaPair> pairs;
  std::set<std::pair<Digest, std::vector<Digest>>> seen;
  std::unordered_map<Digest, int, DigestHash> perTarget;
  for (const Manifest& em : earlier) {
    Earlier e(em);
    for (const File& f : next.Files) {
      auto it = e.Files.find(f.Path);
      // Files are matched by path alone. A new or renamed file gets no deltas, and an unchanged
      // one needs none.
      if (it == e.Files.end() || it->second->SHA256 == f.SHA256) continue;
      const std::vector<Chunk>& old = it->second->Chunks;
      // Both chunk lists run in file order: one sweep finds the old chunks under each new one.
      size_t j = 0;
      int64_t oldStart = 0;  // offset of old[j]
      int64_t at = 0;
      for (const Chunk& c : f.Chunks) {
        const int64_t start = at, end = at + c.Size;
        at = end;
        // The earlier release has this chunk somewhere, perhaps in another file, so nothing needs
        // fetching. `at` has already moved on, which keeps later offsets right.
        if (e.Chunks.contains(c.Hash)) continue;
        while (j < old.size() && oldStart + old[j].Size <= start) oldStart += old[j++].Size;
        // With old chunks of 100 bytes each and a new chunk at 150 to 250, the sweep above skips
        // the first, and the next two enter with an overlap of 50 each.
        std::vector<std::pair<int64_t, size_t>> under;  // (overlap, index in old)
        // A separate cursor, because the next new chunk may begin inside an old chunk that this
        // one also overlaps; j and oldStart must not pass it.
        int64_t o = oldStart;
        for (size_t k = j; k < old.size() && o < end; o += old[k++].Size)
          under.emplace_back(std::min(end, o + old[k].Size) - std::max(start, o), k);
        // Nothing lies under a new chunk that starts past the end of the old file.
        if (under.empty() || static_cast<int64_t>(pairs.size()) >= max_pairs) continue;
        // Keeps the bases with the largest overlap, then sorts them back into file order.
        if (under.size() > static_cast<size_t>(kMaxDeltaBases)) {
          std::stable_sort(under.begin(), under.end(), [](auto& a, auto& b) { return a.first > b.first; });
          under.resize(kMaxDeltaBases);
          std::sort(under.begin(), under.end(), [](auto& a, auto& b) { return a.second < b.second; });
        }
        // The decoder takes a prefix up to the chunk ceiling: past it, the best base alone.
        int64_t total = 0;
        for (auto [overlap, k] : under) total += old[k].Size;
        // Measures whole old chunks, not their overlaps, since the complete content of each base
        // goes into the prefix.
        if (total > kMaxChunkSize) {
          auto best = *std::max_element(under.begin(), under.end(), [](auto& a, auto& b) { return a.first < b.first; });
          under = {best};
        }
        DeltaPair p{{}, c};
        std::vector<Digest> names;
        for (auto [overlap, k] : under) {
          p.Bases.push_back(old[k]);
          names.push_back(old[k].Hash);
        }
        // Comes before the per-target count, so that the same target with the same bases, met in a
        // second file or release, does not use up a place.
        if (!seen.insert({c.Hash, std::move(names)}).second) continue;
        if (perTarget[c.Hash]++ >= per_target) continue;
        pairs.push_back(std::move(p));
      }
    }
  }
  return pairs;
}

Result<DeltaTotals> WriteDeltas(const StoreDir& store, const Manifest& next, const Digest& manifest_hash,
                                std::span<const Manifest> earlier, int level, int threads, const Context& ctx) {
  // The plan is capped by the same limits type that describes an index, so the entries written
  // below cannot exceed its counts.
  const DeltaIndexLimits limits;
  DeltaTotals totals;
  totals.Earlier = static_cast<int64_t>(earlier.size());
  std::vector<DeltaPair> pairs = PlanDeltas(next, earlier, limits.MaxPerTarget, limits.MaxEntries);
  totals.Candidates = static_cast<int64_t>(pairs.size());
  if (pairs.empty()) return totals;

  struct Outcome {
    // Empty when the pair yields no delta worth offering, which is not a failure.
    std::optional<DeltaEntry> Entry;
    bool Written = false;
  };
  std::vector<Outcome> outcomes(pairs.size());
  std::vector<Error> failures(pairs.size());

  // One delta: nothing when a base cannot be had or the delta is not worth it.
  auto one = [&](DeltaEncoder& enc, const DeltaPair& p, Outcome& out) -> Status {
    if (ctx.Done()) return Fail(ctx.Err());
    std::vector<uint8_t> prefix;
    DeltaEntry entry{p.Target.Hash, {}, 0, {}};
    for (const Chunk& b : p.Bases) {
      auto base = ReadChunk(store, b);
      if (!base) return Fail(base.error());
      // A missing base merely drops this pair, and players fetch the full chunk. A missing target,
      // below, is an error, as the release itself would be incomplete.
      if (!*base) return {};
      prefix.insert(prefix.end(), (*base)->begin(), (*base)->end());
      entry.Bases.push_back({b.Hash, b.Size});
    }
    auto target = ReadChunk(store, p.Target);
    if (!target) return Fail(target.error());
    if (!*target) return Fail(Errorf("{}: missing or damaged just after writing", ChunkKey(p.Target.Hash)));
    auto delta = enc.Encode(prefix, **target);
    if (!delta) return Fail(Wrapf(delta.error(), "delta of {}: {}", ChunkKey(p.Target.Hash), delta.error()));
    // Compares in quarters of the target's stored size to stay in integers. If kDeltaKeepQuarters
    // were 3, a 100000-byte object would accept a delta of up to 75000 bytes.
    if (static_cast<int64_t>(delta->size()) * 4 > p.Target.Stored * kDeltaKeepQuarters) return {};
    entry.Size = static_cast<int64_t>(delta->size());
    entry.Sha256 = DigestOf(*delta);
    const std::string key = DeltaKey(entry.Sha256);
    // Proves the object with the launcher's own decoder before anyone can fetch it.
    if (auto back = ApplyDelta(*delta, prefix, p.Target); !back)
      return Fail(Wrapf(back.error(), "{}: the delta does not decode back: {}", key, back.error()));
    // Set before looking for an existing object, so a reused delta is indexed too, with Written
    // left false.
    out.Entry = std::move(entry);
    // Named by its own hash: an intact object of that name is this delta already.
    auto existing = store.Get(key);
    if (!existing) return Fail(existing.error());
    if (*existing && DigestOf(**existing) == out.Entry->Sha256) return {};
    if (auto s = store.Put(key, *delta, false); !s) return s;
    out.Written = true;
    return {};
  };
  // One encoder per thread: its context keeps the level's tables from pair to pair.
  const int n = threads > 0 ? threads : UsableProcessors();
  // Sized by the number of workers; slot w is touched by worker w alone, so creating the encoder
  // on first use needs no lock.
  std::vector<std::unique_ptr<DeltaEncoder>> encoders(ParallelThreads(pairs.size(), n));
  ParallelFor(pairs.size(), n, [&](size_t w, size_t i) {
    if (!encoders[w]) encoders[w] = std::make_unique<DeltaEncoder>(level);
    auto s = one(*encoders[w], pairs[i], outcomes[i]);
    if (!s) failures[i] = s.error();
    // A failed pair stops the run, while a pair that was merely dropped reports success and lets
    // it go on.
    return s.has_value();
  });
  // Reports the first failure in pair order, and returns before any index is written. Delta
  // objects already stored stay there without an index entry.
  for (const Error& e : failures)
    if (e) return Fail(e);

  DeltaIndex index;
  index.Manifest = manifest_hash;
  // Entries follow the order of the plan, whichever worker finished first.
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (!o.Entry) continue;
    index.Entries.push_back(*o.Entry);
    ++totals.Offered;
    totals.OfferedBytes += o.Entry->Size;
    totals.ReplacedBytes += pairs[i].Target.Stored;
    if (o.Written) {
      ++totals.Written;
      totals.WrittenBytes += o.Entry->Size;
    } else {
      ++totals.Reused;
    }
  }
  // No entries means no index object, which a reader takes as "no deltas offered".
  if (index.Entries.empty()) return totals;
  // Objects reach the disk before the index names them.
  if (auto s = store.Flush(); !s) return Fail(s.error());
  const std::string text = EncodeDeltaIndex(index);
  // Packed before either form is stored, so a packing error leaves no new index behind.
  auto packed = PackText(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), {}, kPackLevel);
  if (!packed) return Fail(packed.error());
  if (auto s = store.Put(DeltaIndexKey(manifest_hash), text, true); !s) return Fail(s.error());
  if (auto s = store.Put(PackedDeltaIndexKey(manifest_hash), *packed, true); !s) return Fail(s.error());
  totals.IndexBytes = static_cast<int64_t>(text.size());
  totals.PackedIndexBytes = static_cast<int64_t>(packed->size());
  return totals;
}

}  // namespace et
