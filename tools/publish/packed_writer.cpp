/*
 * Packs the manifest once alone and once against each usable earlier manifest, through one helper
 * that packs, unpacks to compare, stores and counts. The first failure ends the run, and objects
 * already stored stay in place.
 */
#include "packed_writer.h"

#include "release/hash.h"
#include "release/manifest.h"
#include "release/packed_text.h"

namespace et {

Result<PackedTotals> WritePackedManifest(const StoreDir& store, std::string_view text, const std::string& hash,
                                         std::span<const std::string> earlier) {
  PackedTotals t;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto put = [&](const std::string& key, std::span<const uint8_t> prefix) -> Status {
    auto packed = PackText(bytes, prefix, kPackLevel);
    if (!packed) return Fail(Wrapf(packed.error(), "{}: {}", key, packed.error()));
    // Proven with the client's own reader before anyone can fetch it.
    auto back = UnpackText(*packed, prefix, static_cast<int64_t>(text.size()));
    if (!back || *back != std::vector<uint8_t>(bytes.begin(), bytes.end()))
      return Fail(Errorf("{}: does not unpack to the manifest", key));
    if (auto s = store.Put(key, *packed, false); !s) return s;
    ++t.Objects;
    t.Bytes += static_cast<int64_t>(packed->size());
    if (!prefix.empty()) {
      ++t.Patches;
      // Zero stands for "no patch yet", so the first patch always sets it: sizes 900, 700 and 800
      // leave 700.
      if (t.SmallestPatch == 0 || static_cast<int64_t>(packed->size()) < t.SmallestPatch)
        t.SmallestPatch = static_cast<int64_t>(packed->size());
    }
    return {};
  };
  if (auto s = put(PackedManifestKey(hash), {}); !s) return Fail(s.error());
  // Above the limit the manifest gets its standalone form only.
  if (static_cast<int64_t>(text.size()) > kMaxPatchedManifest) return t;
  for (const std::string& e : earlier) {
    // A patch of the manifest against itself would serve nobody.
    if (e == hash) continue;
    auto old = store.Get(ManifestKey(e));
    if (!old) return Fail(old.error());
    // The hash test matters because the patch is named after `e`: made from altered text, it would
    // not unpack for a player holding the real manifest. The size is tested first, which spares
    // hashing an oversized text.
    if (!*old || static_cast<int64_t>((*old)->size()) > kMaxPatchedManifest || Sum(**old) != e) continue;
    if (auto s = put(ManifestPatchKey(hash, e), **old); !s) return Fail(s.error());
  }
  return t;
}

}  // namespace et
