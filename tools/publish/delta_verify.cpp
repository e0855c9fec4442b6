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
  std::string problem = {};  // empty when none
  bool unbased = false;    // sound object, but a base is no longer in the store
};

Finding Check(const StoreDir& store, const DeltaEntry& e, const Chunk& target) {
  const std::string key = DeltaKey(e.sha256);
  auto delta = store.Get(key);
  if (!delta) return {delta.error().message()};
  if (!*delta) return {fmt::format("{}: missing (delta of chunk {})", key, e.target.Hex().substr(0, 12))};
  if (static_cast<int64_t>((*delta)->size()) != e.size)
    return {fmt::format("{}: {} bytes stored, the index says {}", key, (*delta)->size(), e.size)};
  if (DigestOf(**delta) != e.sha256) return {fmt::format("{}: content does not match its hash", key)};
  std::vector<uint8_t> prefix;
  for (const DeltaBase& b : e.bases) {
    const std::string baseKey = ChunkKey(b.hash);
    auto data = store.Get(baseKey);
    if (!data) return {data.error().message()};
    // Prune removes the chunks of releases it drops, which may be a kept release's delta bases:
    // players still holding that release rebuild from their own copy, so the delta stays
    // offered, checked by its size and hash alone.
    if (!*data) return {.unbased = true};
    auto base = DecodeChunk(**data, Chunk{b.hash, b.size, 0});
    if (!base) return {fmt::format("{}: its base {} does not decode: {}", key, baseKey, base.error())};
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
    r.problems.push_back(text.error().message());
    return r;
  }
  if (!*text) return r;
  r.indexed = true;
  auto index = DecodeDeltaIndex(std::string_view(reinterpret_cast<const char*>((*text)->data()), (*text)->size()),
                                manifest_hash);
  if (!index) {
    r.problems.push_back(fmt::format("{}: {}", indexKey, index.error()));
    return r;
  }
  std::unordered_map<Digest, Chunk, DigestHash> chunks;
  for (const File& f : m.Files)
    for (const Chunk& c : f.Chunks) chunks.emplace(c.Hash, c);

  const std::vector<DeltaEntry>& entries = index->entries;
  std::vector<Finding> found(entries.size());
  ParallelFor(entries.size(), threads, [&](size_t, size_t i) {
    if (ctx.Done()) return false;
    const DeltaEntry& e = entries[i];
    auto target = chunks.find(e.target);
    if (target == chunks.end())
      found[i].problem = fmt::format("{}: offers a delta for chunk {}, which the manifest does not list",
                                     indexKey, e.target.Hex());
    else
      found[i] = Check(store, e, target->second);
    return true;
  });
  if (ctx.Done()) return Fail(ctx.Err());
  r.deltas = static_cast<int64_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    r.bytes += entries[i].size;
    if (found[i].unbased) ++r.unbased;
    if (!found[i].problem.empty()) r.problems.push_back(std::move(found[i].problem));
  }
  return r;
}

}  // namespace et
