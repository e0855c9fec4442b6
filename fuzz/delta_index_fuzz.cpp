// Delta indexes as a store sends them, unsigned: an index that reads keeps the reader's
// promises (sizes within bounds, one to kMaxDeltaBases bases within the chunk ceiling
// together, no chunk among its own bases, no repeated entry, at most the per-target limit, each
// target's smallest first) and survives the
// publisher's encoding unchanged. An input that begins like a Zstandard frame is also read as
// the packed index: unpacked under a bound (never more text than the bound, whatever the frame
// declares), alone and against a fixed prefix, and what it gives is read as an index.
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "release/codec.h"
#include "release/delta_index.h"
#include "release/hash.h"
#include "release/packed_text.h"

namespace {

int CheckIndex(const uint8_t* data, size_t size);

// The packed form: the text is bounded before the reader sees it.
void CheckPacked(const uint8_t* data, size_t size) {
  using namespace et;
  constexpr int64_t kBound = 4 << 20;
  static const std::string prefix = "{\"version\":1,\"manifest\":\"" + std::string(64, 'a') + "\",\"deltas\":[";
  for (std::string_view p : {std::string_view(), std::string_view(prefix)}) {
    auto text = UnpackText(std::span(data, size),
                           std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), kBound);
    if (!text) continue;
    if (static_cast<int64_t>(text->size()) > kBound) std::abort();
    CheckIndex(text->data(), text->size());
  }
}

int CheckIndex(const uint8_t* data, size_t size) {
  using namespace et;
  static const Digest manifest = DigestOf(std::string_view("manifest"));
  const DeltaIndexLimits limits;
  auto index = DecodeDeltaIndex(std::string_view(reinterpret_cast<const char*>(data), size), manifest, limits);
  if (!index) return 0;
  const auto& e = index->Entries;
  int run = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i].Size <= 0 || e[i].Size > limits.MaxDeltaSize || e[i].Bases.empty() ||
        e[i].Bases.size() > static_cast<size_t>(kMaxDeltaBases) || e[i].BaseSize() > kMaxChunkSize)
      std::abort();
    for (const DeltaBase& b : e[i].Bases)
      if (b.Hash == e[i].Target || b.Size <= 0) std::abort();
    if (i > 0) {
      if (std::tie(e[i - 1].Target, e[i - 1].Size) > std::tie(e[i].Target, e[i].Size)) std::abort();
      if (e[i - 1].Target == e[i].Target) {
        for (size_t j = i - 1 - run; j < i; ++j)
          if (e[j].Bases == e[i].Bases) std::abort();
        ++run;
      } else {
        run = 0;
      }
    }
    if (run >= limits.MaxPerTarget) std::abort();
    if (index->For(e[i].Target).empty()) std::abort();
  }
  auto again = DecodeDeltaIndex(EncodeDeltaIndex(*index), manifest, limits);
  if (!again || again->Entries.size() != e.size()) std::abort();
  for (size_t i = 0; i < e.size(); ++i) {
    const DeltaEntry &a = e[i], &b = again->Entries[i];
    if (a.Target != b.Target || a.Bases != b.Bases || a.Size != b.Size || a.Sha256 != b.Sha256)
      std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4 && data[0] == 0x28 && data[1] == 0xb5 && data[2] == 0x2f && data[3] == 0xfd) CheckPacked(data, size);
  return CheckIndex(data, size);
}
