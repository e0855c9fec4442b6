// Delta indexes as a store sends them, unsigned: an index that reads keeps the reader's
// promises (sizes within bounds, one to kMaxDeltaBases bases within the chunk ceiling
// together, no chunk among its own bases, no repeated entry, at most the per-target limit, each
// target's smallest first) and survives the
// publisher's encoding unchanged.
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "release/codec.h"
#include "release/delta_index.h"
#include "release/hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  static const Digest manifest = DigestOf(std::string_view("manifest"));
  const DeltaIndexLimits limits;
  auto index = DecodeDeltaIndex(std::string_view(reinterpret_cast<const char*>(data), size), manifest, limits);
  if (!index) return 0;
  const auto& e = index->entries;
  int run = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i].size <= 0 || e[i].size > limits.max_delta_size || e[i].bases.empty() ||
        e[i].bases.size() > static_cast<size_t>(kMaxDeltaBases) || e[i].BaseSize() > kMaxChunkSize)
      std::abort();
    for (const DeltaBase& b : e[i].bases)
      if (b.hash == e[i].target || b.size <= 0) std::abort();
    if (i > 0) {
      if (std::tie(e[i - 1].target, e[i - 1].size) > std::tie(e[i].target, e[i].size)) std::abort();
      if (e[i - 1].target == e[i].target) {
        for (size_t j = i - 1 - run; j < i; ++j)
          if (e[j].bases == e[i].bases) std::abort();
        ++run;
      } else {
        run = 0;
      }
    }
    if (run >= limits.max_per_target) std::abort();
    if (index->For(e[i].target).empty()) std::abort();
  }
  auto again = DecodeDeltaIndex(EncodeDeltaIndex(*index), manifest, limits);
  if (!again || again->entries.size() != e.size()) std::abort();
  for (size_t i = 0; i < e.size(); ++i) {
    const DeltaEntry &a = e[i], &b = again->entries[i];
    if (a.target != b.target || a.bases != b.bases || a.size != b.size || a.sha256 != b.sha256)
      std::abort();
  }
  return 0;
}
