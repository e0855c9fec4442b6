#include "release/codec.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_d_stableOutBuffer
#include <zstd.h>
#include <zstd_errors.h>

#include "base/os/system.h"
#include "release/decoder_pool.h"
#include "release/hash.h"

namespace et {
namespace {

constexpr uint64_t kCeiling = static_cast<uint64_t>(kMaxChunkSize);
constexpr int kWindowLogMax = 23;  // 2^23 = 8 MiB
static_assert((uint64_t{1} << kWindowLogMax) == kCeiling);

// Never destroyed: download workers may still be decoding while the process exits.
DecoderPool& SharedDecoders() {
  static DecoderPool* d = new DecoderPool(UsableProcessors(), kWindowLogMax);
  return *d;
}

Error ZstdError(size_t code) { return Error::New(ZSTD_getErrorName(code)); }

// Walks every frame header before anything is decoded: single-pass decoding would accept a
// dictionary frame's id mismatch only late, and would not enforce the window limit at all.
Status CheckFrames(std::span<const uint8_t> data) {
  size_t pos = 0;
  uint64_t declared = 0;
  while (pos < data.size()) {
    const uint8_t* p = data.data() + pos;
    size_t left = data.size() - pos;
    ZSTD_frameHeader h;
    size_t r = ZSTD_getFrameHeader(&h, p, left);
    if (ZSTD_isError(r)) return Fail(ZstdError(r));
    if (r > 0) return Fail(Error::New("truncated frame header"));
    if (h.frameType != ZSTD_skippableFrame) {
      if (h.dictID != 0) return Fail(Errorf("frame needs dictionary {}, none is available", h.dictID));
      if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
        if (h.frameContentSize > kCeiling - declared)
          return Fail(Error::New("decoded size exceeds the 8 MiB limit"));
        declared += h.frameContentSize;
      }
      if (h.windowSize > kCeiling)
        return Fail(Errorf("frame window of {} bytes exceeds the 8 MiB limit", h.windowSize));
    }
    size_t n = ZSTD_findFrameCompressedSize(p, left);
    if (ZSTD_isError(n)) return Fail(ZstdError(n));
    pos += n;
  }
  return {};
}

// What a streaming decode made of a whole object.
struct Streamed {
  size_t Written = 0;       // bytes that reached the output
  bool Longer = false;      // the content did not fit the output
  std::optional<et::Error> Error;
};

// Decodes every frame of `data` into `dst` with the library's streaming decoder, writing straight
// into `dst`: the single-pass call refuses shapes that the streaming one accepts (a compressed
// block that declares no bytes, in a frame without a content size), and a chunk is whatever the
// library's decoder makes of it.
Streamed StreamInto(ZSTD_DCtx* d, std::span<const uint8_t> data, uint8_t* dst, size_t capacity) {
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  size_t r = ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer out{dst, capacity, 0};
  while (!ZSTD_isError(r) && in.pos < in.size && out.pos < out.size) {
    r = ZSTD_decompressStream(d, &out, &in);
    if (r != 0 && in.pos == in.size) break;
  }
  Streamed s;
  s.Written = out.pos;
  // Writing straight into the output, the decoder reports a block that does not fit as an error.
  s.Longer = out.pos == out.size || (ZSTD_isError(r) && ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall);
  if (s.Longer) return s;
  if (ZSTD_isError(r)) s.Error = ZstdError(r);
  else if (r != 0) s.Error = Error::New(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));  // input ends inside a frame
  return s;
}

Error Corrupted(std::string_view prefix) { return Errorf("morceau {} : contenu altéré", prefix); }

}  // namespace

namespace {

Status decodeInto(std::span<const uint8_t> data, const Chunk& c, std::vector<uint8_t>& out, bool digest) {
  const std::string hash = c.Hash.Hex();
  const std::string_view prefix = std::string_view(hash).substr(0, 12);
  auto decoderError = [&](Error cause) {
    return Fail(Wrapf(cause, "morceau {} : {}", prefix, cause.message()));
  };

  if (auto s = CheckFrames(data); !s) return decoderError(s.error());

  // One byte beyond the announced size lets a longer content show up as a length mismatch, and
  // one beyond the ceiling a content past the decoder's own size limit.
  const uint64_t want = static_cast<uint64_t>(std::max<int64_t>(c.Size, 0));
  const size_t capacity = static_cast<size_t>(std::min(want, kCeiling) + 1);
  size_t n = 0;
  if (!data.empty()) {
    // Only the bytes past the last chunk's end are cleared: the buffer's memory stays.
    if (out.size() < capacity) out.resize(capacity);
    Streamed got;
    {
      DecoderPool::Lease lease(SharedDecoders());
      got = StreamInto(lease.get(), data, out.data(), capacity);
    }
    if (got.Longer || got.Error) {
      out.clear();
      if (got.Error) return decoderError(*got.Error);
      if (want < kCeiling) return Fail(Corrupted(prefix));
      return decoderError(Error::New("decoded size exceeds the 8 MiB limit"));
    }
    n = got.Written;
  }
  out.resize(n);
  if (n != want || (digest && DigestOf(out) != c.Hash)) {
    out.clear();
    return Fail(Corrupted(prefix));
  }
  return {};
}

}  // namespace

Status DecodeChunkInto(std::span<const uint8_t> data, const Chunk& c, std::vector<uint8_t>& out) {
  return decodeInto(data, c, out, true);
}

Status DecodeChunkSizedInto(std::span<const uint8_t> data, const Chunk& c, std::vector<uint8_t>& out) {
  return decodeInto(data, c, out, false);
}

Result<std::vector<uint8_t>> DecodeChunk(std::span<const uint8_t> data, const Chunk& c) {
  std::vector<uint8_t> out;
  if (auto s = DecodeChunkInto(data, c, out); !s) return Fail(s.error());
  return out;
}

}  // namespace et
