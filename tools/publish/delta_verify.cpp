/*
 * Checks every delta that the store's index offers for one manifest by rebuilding its target
 * chunk. VerifyDeltas decodes the index, maps chunk hashes to the manifest's chunks and lets
 * workers run Check on one entry each. Each worker writes to the slot of its entry, and the
 * calling thread sums the slots afterwards, so the counts and the order of problems do not depend
 * on thread timing.
 */
#include "delta_verify.h"

#include <unordered_map>

#include "parallel.h"
#include "release/codec.h"
#include "release/delta.h"
#include "release/delta_index.h"
#include "release/hash.h"

namespace et {
namespace {

// What checking one entry found.
struct Finding {
  // The initialiser lets the designated form {.Unbased = true} leave this member out.
  std::string Problem = {};  // empty when none
  bool Unbased = false;    // sound object, but a base is no longer in the store
};

// Goes from cheap tests to costly ones and stops at the first finding, so an entry yields at most
// one problem. Size and hash come before the bases, which is why an unbased delta is still known
// to be intact.
Finding Check(const StoreDir& store, const DeltaEntry& e, const Chunk& target) {
  const std::string key = DeltaKey(e.Sha256);
  auto delta = store.Get(key);
  if (!delta) return {delta.error().message()};
  if (!*delta) return {fmt::format("{}: missing (delta of chunk {})", key, e.Target.Hex().substr(0, 12))};
  if (static_cast<int64_t>((*delta)->size()) != e.Size)
    return {fmt::format("{}: {} bytes stored, the index says {}", key, (*delta)->size(), e.Size)};
  if (DigestOf(**delta) != e.Sha256) return {fmt::format("{}: content does not match its hash", key)};
  std::vector<uint8_t> prefix;
  for (const DeltaBase& b : e.Bases) {
    const std::string baseKey = ChunkKey(b.Hash);
    auto data = store.Get(baseKey);
    if (!data) return {data.error().message()};
    // Prune removes the chunks of releases it drops, which may be a kept release's delta bases:
    // players still holding that release rebuild from their own copy, so the delta stays
    // offered, checked by its size and hash alone.
    if (!*data) return {.Unbased = true};
    auto base = DecodeChunk(**data, Chunk{b.Hash, b.Size, 0});
    if (!base) return {fmt::format("{}: its base {} does not decode: {}", key, baseKey, base.error())};
    // Bases are joined in index order; the delta refers to positions in this joined prefix, so
    // another order would not rebuild the target.
    prefix.insert(prefix.end(), base->begin(), base->end());
  }
  if (auto out = ApplyDelta(**delta, prefix, target); !out) return {fmt::format("{}: {}", key, out.error())};
  return {};
}

}  // namespace

Result<DeltaCheck> VerifyDeltas(const StoreDir& store, const Manifest& m, const Digest& manifest_hash, int threads,
                                const Context& ctx) {
  DeltaCheck r;
  const std::string indexKey = DeltaIndexKey(manifest_hash);
  auto text = store.Get(indexKey);
  if (!text) {
    r.Problems.push_back(text.error().message());
    return r;
  }
  if (!*text) return r;
  r.Indexed = true;
  auto index = DecodeDeltaIndex(std::string_view(reinterpret_cast<const char*>((*text)->data()), (*text)->size()),
                                manifest_hash);
  if (!index) {
    r.Problems.push_back(fmt::format("{}: {}", indexKey, index.error()));
    return r;
  }
  // A chunk listed several times keeps its first listing, as emplace ignores later ones with the
  // same hash.
  std::unordered_map<Digest, Chunk, DigestHash> chunks;
  for (const File& f : m.Files)
    for (const Chunk& c : f.Chunks) chunks.emplace(c.Hash, c);

  const std::vector<DeltaEntry>& entries = index->Entries;
  std::vector<Finding> found(entries.size());
  // Returning false stops the run early and leaves the remaining slots at their defaults.
  ParallelFor(entries.size(), threads, [&](size_t, size_t i) {
    if (ctx.Done()) return false;
    const DeltaEntry& e = entries[i];
    auto target = chunks.find(e.Target);
    if (target == chunks.end())
      found[i].Problem = fmt::format("{}: offers a delta for chunk {}, which the manifest does not list",
                                     indexKey, e.Target.Hex());
    else
      found[i] = Check(store, e, target->second);
    return true;
  });
  // Must precede the totals: an entry skipped by cancellation has an empty Finding and would count
  // as sound.
  if (ctx.Done()) return Fail(ctx.Err());
  r.Deltas = static_cast<int64_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    r.Bytes += entries[i].Size;
    if (found[i].Unbased) ++r.Unbased;
    if (!found[i].Problem.empty()) r.Problems.push_back(std::move(found[i].Problem));
  }
  return r;
}

}  // namespace et
