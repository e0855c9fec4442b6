// Manifests: decoded and validated as the update does after the hash check. A manifest that
// passes keeps Validate's promises, and survives the publisher's encoding unchanged.
#include <cstdlib>
#include <string_view>

#include "release/codec.h"
#include "release/manifest.h"

namespace {

// Expects a manifest that Validate has accepted, and aborts on a broken promise so that the fuzzer
// records the input.
void Check(const et::Manifest& m) {
  for (const et::File& f : m.Files) {
    int64_t total = 0;
    if (!et::ValidPath(f.Path) || !et::ValidHash(f.SHA256.Hex())) std::abort();
    for (const et::Chunk& c : f.Chunks) {
      if (!et::ValidHash(c.Hash.Hex()) || c.Size <= 0 || c.Size > et::kMaxChunkSize || c.Stored <= 0) std::abort();
      total += c.Size;
    }
    // The chunks must add up to the file exactly; an empty file passes with no chunks, as 0 equals
    // 0.
    if (total != f.Size) std::abort();
  }
}

// Compares in order, so the same files in another sequence count as different. The counts are
// compared before the loops, which keeps the indexing into b within bounds.
bool Same(const et::Manifest& a, const et::Manifest& b) {
  if (a.Version != b.Version || a.Files.size() != b.Files.size()) return false;
  for (size_t i = 0; i < a.Files.size(); ++i) {
    const et::File &x = a.Files[i], &y = b.Files[i];
    if (x.Path != y.Path || x.Size != y.Size || x.SHA256 != y.SHA256 || x.Chunks.size() != y.Chunks.size())
      return false;
    for (size_t j = 0; j < x.Chunks.size(); ++j)
      if (x.Chunks[j].Hash != y.Chunks[j].Hash || x.Chunks[j].Size != y.Chunks[j].Size ||
          x.Chunks[j].Stored != y.Chunks[j].Stored)
        return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = et::DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  // A refused input is an ordinary outcome, not a finding.
  if (!m || !m->Validate()) return 0;
  Check(*m);
  // The encoder's output has to pass the same decoding and validation as the input did.
  auto again = et::DecodeManifest(et::EncodeManifest(*m));
  if (!again || !again->Validate() || !Same(*m, *again)) std::abort();
  return 0;
}
