// Chunk deltas as a store sends them, against a base the client holds: the input is a
// four-byte base length, the base, then the delta. Whatever DecodeDelta returns, the library's
// own streaming decoder, given the same base as its prefix, must return too; nothing decodes
// past the 8 MiB ceiling, and ApplyDelta accepts exactly that content under its hash.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "release/codec.h"
#include "release/delta.h"
#include "release/hash.h"
#include "stream_reference.h"

namespace {

std::optional<std::vector<uint8_t>> Reference(std::span<const uint8_t> delta, std::span<const uint8_t> base) {
  // The pre-1.0 formats' stream decoders ignore the window limit (they took 64 MiB for a
  // declared window): their frames, which DecodeDelta refuses anyway, are not decoded here.
  ZSTD_frameHeader h;
  if (ZSTD_getFrameHeader(&h, delta.data(), delta.size()) != 0) return std::nullopt;
  // A fresh context each time: a streaming context reused after a frame with a prefix was seen
  // to refuse the next frame's header, which is the reference's own trouble, not the input's.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, 24);
  if (ZSTD_isError(ZSTD_DCtx_refPrefix(d.get(), base.data(), base.size()))) return std::nullopt;
  return et::fuzz::StreamDecode(d.get(), delta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  if (size < 4) return 0;
  uint32_t baseLen = 0;
  std::memcpy(&baseLen, data, 4);
  std::span<const uint8_t> rest(data + 4, size - 4);
  baseLen = static_cast<uint32_t>(baseLen % (rest.size() + 1));
  std::span<const uint8_t> base = rest.first(baseLen), delta = rest.subspan(baseLen);

  auto got = DecodeDelta(delta, base);
  if (!got) return 0;
  if (got->size() > static_cast<size_t>(kMaxChunkSize)) std::abort();
  auto want = Reference(delta, base);
  if (!want || *want != *got) std::abort();
  Chunk c{DigestOf(*got), static_cast<int64_t>(got->size()), static_cast<int64_t>(delta.size())};
  auto applied = ApplyDelta(delta, base, c);
  if (!applied || *applied != *got) std::abort();
  return 0;
}
