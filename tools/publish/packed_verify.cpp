/*
 * Fetches each packed object that the release content lists, picks the text it should unpack to
 * and the prefix it needs, and compares the result byte for byte. Store failures end the check
 * with an error, whereas bad objects are collected in Problems so that one run shows them all.
 */
#include "packed_verify.h"

#include "release/delta_index.h"
#include "release/hash.h"
#include "release/manifest.h"
#include "release/packed_text.h"
#include "store_objects.h"

namespace et {

Result<PackedCheck> VerifyPacked(const StoreDir& store, const Blob& manifest) {
  PackedCheck out;
  auto text = store.Get(ManifestKey(manifest.SHA256));
  // Two layers: the result fails when the store can't be read, and the optional inside is empty
  // when the object is absent.
  if (!text) return Fail(text.error());
  if (!*text) return out;  // the manifest's own absence is reported by the caller
  auto hash = Digest::FromHex(manifest.SHA256);
  if (!hash) return out;
  auto content = ReadReleaseContent(store, Channel{.Manifest = manifest});
  if (!content) return out;
  for (const std::string& key : content->Packed) {
    auto packed = store.Get(key);
    if (!packed) return Fail(packed.error());
    if (!*packed) continue;  // removed meanwhile
    // Stays empty for a form that stands alone; only a patch gets a prefix.
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> want = **text;
    int64_t most = manifest.Size;
    if (key == PackedDeltaIndexKey(*hash)) {
      auto plain = store.Get(DeltaIndexKey(*hash));
      if (!plain) return Fail(plain.error());
      most = DeltaIndexLimits{}.MaxBytes;
      want = *plain ? std::move(**plain) : std::vector<uint8_t>{};
    } else if (auto from = key.find(".from-"); from != std::string::npos) {
      // The key holds the earlier manifest's hash right after ".from-": 6 skips that marker and 64
      // is the length of a SHA-256 in hex.
      const std::string earlier = key.substr(from + 6, 64);
      auto base = store.Get(ManifestKey(earlier));
      if (!base) return Fail(base.error());
      // An altered base would make a good patch look broken, so it is counted with the missing
      // ones.
      if (!*base || Sum(**base) != earlier) {
        ++out.Unbased;
        continue;
      }
      prefix = std::move(**base);
    }
    ++out.Checked;
    // `most` bounds the output: the manifest's stated size, or the index limit for a packed index.
    auto back = UnpackText(**packed, prefix, most);
    if (!back) {
      out.Problems.push_back(fmt::format("{}: does not unpack: {}", key, back.error()));
      continue;
    }
    if (*back != want) {
      // The packed index may stand alone when the plain one is missing: then it must read.
      if (want.empty() && key == PackedDeltaIndexKey(*hash) &&
          DecodeDeltaIndex(std::string_view(reinterpret_cast<const char*>(back->data()), back->size()), *hash))
        continue;
      out.Problems.push_back(fmt::format("{}: unpacks to something else than {}", key,
                                         key.starts_with("deltas/") ? DeltaIndexKey(*hash) : ManifestKey(manifest.SHA256)));
    }
  }
  return out;
}

}  // namespace et
