#include "release/delta.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "base/os/system.h"
#include "release/codec.h"
#include "release/decoder_pool.h"
#include "release/hash.h"

namespace et {
namespace {

constexpr uint64_t kCeiling = static_cast<uint64_t>(kMaxChunkSize);
// Base and content together: the largest window a delta may need.
constexpr int kDeltaWindowLogMax = 24;
static_assert((uint64_t{1} << kDeltaWindowLogMax) == 2 * kCeiling);

Error ZstdError(size_t code) { return Error::New(ZSTD_getErrorName(code)); }

// Above this much base and content together, deltas use long-distance matching.
constexpr uint64_t kLongDistanceFrom = 1 << 20;

// The smallest window log whose window holds `n` bytes, within the library's bounds.
int WindowLogFor(uint64_t n) {
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < kDeltaWindowLogMax && (uint64_t{1} << log) < n) ++log;
  return log;
}

// Never destroyed: download workers may still be decoding while the process exits.
DecoderPool& Decoders() {
  static DecoderPool* d = new DecoderPool(UsableProcessors(), kDeltaWindowLogMax);
  return *d;
}

struct DeltaHeader {
  uint64_t Content = 0;
};

// The whole delta is one frame whose header fits the limits; nothing is decoded yet.
Result<DeltaHeader> CheckDelta(std::span<const uint8_t> delta, size_t baseSize) {
  if (baseSize > kCeiling) return Fail(Error::New("delta base exceeds the 8 MiB limit"));
  ZSTD_frameHeader h;
  // Unknown magic numbers, the pre-1.0 formats' among them, are an error here.
  size_t r = ZSTD_getFrameHeader(&h, delta.data(), delta.size());
  if (ZSTD_isError(r)) return Fail(ZstdError(r));
  if (r > 0) return Fail(Error::New("truncated frame header"));
  if (h.frameType == ZSTD_skippableFrame)
    return Fail(Error::New("a delta is one Zstandard frame, not a skippable frame"));
  if (h.dictID != 0) return Fail(Errorf("frame needs dictionary {}, none is available", h.dictID));
  if (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
    return Fail(Error::New("delta frame does not declare its content size"));
  if (h.frameContentSize > kCeiling) return Fail(Error::New("decoded size exceeds the 8 MiB limit"));
  if (h.windowSize > baseSize + h.frameContentSize)
    return Fail(Errorf("frame window of {} bytes exceeds the base and content it covers ({} bytes)", h.windowSize,
                       baseSize + h.frameContentSize));
  size_t n = ZSTD_findFrameCompressedSize(delta.data(), delta.size());
  if (ZSTD_isError(n)) return Fail(ZstdError(n));
  if (n != delta.size()) return Fail(Error::New("bytes after the delta frame"));
  return DeltaHeader{h.frameContentSize};
}

}  // namespace

DeltaEncoder::DeltaEncoder(int level) : cctx_(ZSTD_createCCtx()), level_(level) {}

DeltaEncoder::~DeltaEncoder() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

Result<std::vector<uint8_t>> DeltaEncoder::Encode(std::span<const uint8_t> base, std::span<const uint8_t> content) {
  auto* cctx = static_cast<ZSTD_CCtx*>(cctx_);
  if (!cctx) return Fail(Error::New("zstd: out of memory"));
  if (base.size() > kCeiling || content.size() > kCeiling)
    return Fail(Error::New("zstd: delta base or content exceeds the 8 MiB limit"));
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  // The window covers the base and the content, no more: the decoder refuses a larger one.
  const int windowLog = WindowLogFor(base.size() + content.size());
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level_}, std::pair{ZSTD_c_checksumFlag, 1},
                              std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_windowLog, windowLog}}) {
    size_t r = ZSTD_CCtx_setParameter(cctx, param, value);
    if (ZSTD_isError(r)) return Fail(Errorf("zstd: {}", ZSTD_getErrorName(r)));
  }
  // The level's hash tables are sized for its usual inputs and lose most of a large base:
  // long-distance matching finds the long runs a delta is made of across the whole window.
  if (base.size() + content.size() > kLongDistanceFrom) {
    if (size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1); ZSTD_isError(r))
      return Fail(Errorf("zstd: {}", ZSTD_getErrorName(r)));
  }
  // The prefix serves the next frame only; it is set again on every call.
  if (size_t r = ZSTD_CCtx_refPrefix(cctx, base.data(), base.size()); ZSTD_isError(r))
    return Fail(Errorf("zstd: {}", ZSTD_getErrorName(r)));
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()));
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  if (ZSTD_isError(n)) return Fail(Errorf("zstd: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

namespace {

// Decodes a delta whose header passed CheckDelta.
Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> delta, std::span<const uint8_t> base,
                                    const DeltaHeader& header) {
  std::vector<uint8_t> out(static_cast<size_t>(header.Content));
  size_t n;
  {
    DecoderPool::Lease lease(Decoders());
    ZSTD_DCtx* d = lease.get();
    n = ZSTD_DCtx_refPrefix(d, base.data(), base.size());
    if (!ZSTD_isError(n)) n = ZSTD_decompressDCtx(d, out.data(), out.size(), delta.data(), delta.size());
    // A failed call may leave the prefix armed: drop it before the context serves again.
    ZSTD_DCtx_refPrefix(d, nullptr, 0);
  }
  if (ZSTD_isError(n)) return Fail(ZstdError(n));
  if (n != out.size()) return Fail(Error::New("delta frame decoded to fewer bytes than it declares"));
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeDelta(std::span<const uint8_t> delta, std::span<const uint8_t> base) {
  auto header = CheckDelta(delta, base.size());
  if (!header) return Fail(header.error());
  return Decode(delta, base, *header);
}

Result<std::vector<uint8_t>> ApplyDelta(std::span<const uint8_t> delta, std::span<const uint8_t> base,
                                        const Chunk& target) {
  const std::string hash = target.Hash.Hex();
  const std::string_view prefix = std::string_view(hash).substr(0, 12);
  auto wrapped = [&](const Error& e) { return Fail(Wrapf(e, "delta du morceau {} : {}", prefix, e.message())); };
  auto header = CheckDelta(delta, base.size());
  if (!header) return wrapped(header.error());
  // A few hundred bytes may declare megabytes of content: the size is compared before anything
  // is allocated or decoded.
  if (static_cast<int64_t>(header->Content) != target.Size)
    return wrapped(Errorf("delta frame declares {} bytes, the chunk has {}", header->Content, target.Size));
  auto out = Decode(delta, base, *header);
  if (!out) return wrapped(out.error());
  if (static_cast<int64_t>(out->size()) != target.Size || DigestOf(*out) != target.Hash)
    return Fail(Errorf("delta du morceau {} : contenu altéré", prefix));
  return out;
}

}  // namespace et
