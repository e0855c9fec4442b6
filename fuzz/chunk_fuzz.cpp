// Chunk objects as a store sends them, through the shared decoder with its 8 MiB ceiling. When
// the library's own streaming decoder, held to the same ceiling, decodes the object, the
// manifest announces exactly that content and DecodeChunk must return it; otherwise the first
// four bytes choose the announced size (up to just past the ceiling) and it must fail cleanly.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_initStaticDCtx, ZSTD_estimateDStreamSize
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "release/codec.h"
#include "release/hash.h"
#include "stream_reference.h"

namespace {

// The reference decoder works inside one fixed workspace sized for an 8 MiB window, so it can
// never allocate. The window limit alone does not hold it: frames of the library's pre-1.0
// formats (magic numbers 0xFD2FB525 to 0xFD2FB527) go to its older stream decoders, which
// ignore that limit and took 64 MiB for a declared window; a fixed workspace refuses them, as
// DecodeChunk does.
ZSTD_DCtx* ReferenceContext() {
  static ZSTD_DCtx* d = [] {
    const size_t size = ZSTD_estimateDStreamSize(static_cast<size_t>(et::kMaxChunkSize));
    ZSTD_DCtx* ctx = ZSTD_initStaticDCtx(std::malloc(size), size);  // lives as long as the process
    if (!ctx) std::abort();
    ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, 23);
    return ctx;
  }();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  return d;
}

std::optional<std::vector<uint8_t>> Reference(std::span<const uint8_t> in) {
  return et::fuzz::StreamDecode(ReferenceContext(), in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  if (size < 4) return 0;
  uint32_t announced = 0;
  std::memcpy(&announced, data, 4);
  std::span<const uint8_t> object(data + 4, size - 4);
  Chunk c;
  c.Stored = static_cast<int64_t>(object.size()) + 1;
  auto want = Reference(object);
  if (want && !want->empty()) {
    c.Size = static_cast<int64_t>(want->size());
    c.Hash = DigestOf(*want);
    auto got = DecodeChunk(object, c);
    if (!got || *got != *want) std::abort();
    return 0;
  }
  c.Size = 1 + static_cast<int64_t>(announced % (kMaxChunkSize + 1));
  c.Hash = DigestOf(object);
  auto got = DecodeChunk(object, c);
  if (got && (static_cast<int64_t>(got->size()) != c.Size || DigestOf(*got) != c.Hash)) std::abort();
  return 0;
}
