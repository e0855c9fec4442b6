/*
 * Packs a text into one Zstandard frame and unpacks such a frame piece by piece. Unpacker first
 * gathers bytes until the frame header is whole, checks the header's claims, and only then sets up
 * the decoder and replays the gathered bytes through Feed. From there Feed decodes into a fixed
 * buffer and passes each part to the sink. Finish must follow the last Feed, since only it notices
 * a frame that stopped early. A frame made with a prefix needs the same prefix bytes to unpack.
 */
#include "release/packed_text.h"

#include <algorithm>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <fmt/format.h>

namespace et {
namespace {

Error ZstdError(size_t code) { return Error::New(ZSTD_getErrorName(code)); }

// The smallest window log whose window holds n bytes, kept between zstd's minimum and most: 3000
// gives 12, because 2048 is too small and 4096 is enough.
int WindowLogFor(uint64_t n, int most) {
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < most && (uint64_t{1} << log) < n) ++log;
  return log;
}

constexpr size_t kOutPiece = 128 << 10;

}  // namespace

std::string PackedManifestKey(std::string_view hash) { return fmt::format("manifests/{}.json.zst", hash); }

std::string ManifestPatchKey(std::string_view hash, std::string_view earlier) {
  return fmt::format("manifests/{}.from-{}.zst", hash, earlier);
}

std::string PackedDeltaIndexKey(const Digest& manifest) { return fmt::format("deltas/{}.json.zst", manifest.Hex()); }

Result<std::vector<uint8_t>> PackText(std::span<const uint8_t> text, std::span<const uint8_t> prefix, int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (!c) return Fail(Error::New("zstd: out of memory"));
  // With a prefix the window must reach back over all of it, or matches at its start would be out
  // of range.
  const int windowLog = prefix.empty() ? WindowLogFor(text.size(), kPackedWindowLog)
                                       : WindowLogFor(prefix.size() + text.size(), ZSTD_WINDOWLOG_MAX_64);
  size_t r = 0;
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1},
                              std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_windowLog, windowLog}}) {
    r = ZSTD_CCtx_setParameter(c, param, value);
    // From here on an error in r skips every later step, so the context is freed in one place.
    if (ZSTD_isError(r)) break;
  }
  // The earlier manifest lists mostly the same lines, far back in the window: long-distance
  // matching finds them where the level's tables would not.
  if (!ZSTD_isError(r) && !prefix.empty()) r = ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  // zstd keeps a reference to the prefix, not a copy, and uses it for the next frame only.
  if (!ZSTD_isError(r) && !prefix.empty()) r = ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
  std::vector<uint8_t> out;
  if (!ZSTD_isError(r)) {
    // Room for the worst case; the vector is cut to the real length at the end.
    out.resize(ZSTD_compressBound(text.size()));
    r = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
  }
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(r)) return Fail(Errorf("zstd: {}", ZSTD_getErrorName(r)));
  out.resize(r);
  return out;
}

// The prefix is held as a span, so its bytes must outlive the Unpacker. A decoder that could not
// be created shows up as an error in header.
Unpacker::Unpacker(std::span<const uint8_t> prefix, int64_t maxText, int64_t exactText, Sink sink)
    : prefix_(prefix), maxText_(maxText), exactText_(exactText), sink_(std::move(sink)), dctx_(ZSTD_createDCtx()) {}

Unpacker::~Unpacker() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

Status Unpacker::header(std::span<const uint8_t> piece) {
  head_.insert(head_.end(), piece.begin(), piece.end());
  ZSTD_frameHeader h;
  // Zero means the header is whole; a positive result is the number of bytes wanted.
  size_t r = ZSTD_getFrameHeader(&h, head_.data(), head_.size());
  if (ZSTD_isError(r)) return Fail(ZstdError(r));
  if (r > 0) {
    if (head_.size() > ZSTD_FRAMEHEADERSIZE_MAX) return Fail(Error::New("truncated frame header"));
    return {};  // more bytes needed
  }
  if (h.frameType == ZSTD_skippableFrame) return Fail(Error::New("a skippable frame, not a packed text"));
  if (h.dictID != 0) return Fail(Errorf("frame needs dictionary {}, none is available", h.dictID));
  if (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return Fail(Error::New("frame does not declare its size"));
  if (h.frameContentSize > static_cast<uint64_t>(maxText_)) return Fail(Error::New("declared size above the limit"));
  if (exactText_ >= 0 && h.frameContentSize != static_cast<uint64_t>(exactText_))
    return Fail(Error::New("declared size differs from the expected one"));
  // With a prefix of 3000 bytes and a text of 1000, a window of up to 4000 bytes passes.
  const uint64_t covers = prefix_.size() + h.frameContentSize;
  if (h.windowSize > covers || (prefix_.empty() && h.windowSize > (uint64_t{1} << kPackedWindowLog)))
    return Fail(Errorf("frame window of {} bytes is larger than allowed", h.windowSize));
  auto* d = static_cast<ZSTD_DCtx*>(dctx_);
  if (!d) return Fail(Error::New("zstd: out of memory"));
  r = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, WindowLogFor(std::max<uint64_t>(h.windowSize, 1), ZSTD_WINDOWLOG_MAX_64));
  if (!ZSTD_isError(r) && !prefix_.empty()) r = ZSTD_DCtx_refPrefix(d, prefix_.data(), prefix_.size());
  if (ZSTD_isError(r)) return Fail(ZstdError(r));
  // A declared size of zero or more is what switches Feed from gathering the header to decoding.
  declared_ = static_cast<int64_t>(h.frameContentSize);
  out_.resize(kOutPiece);
  std::vector<uint8_t> held;
  // The decoder has seen none of the gathered bytes yet, so they go through Feed from the first
  // one, with whatever followed the header.
  held.swap(head_);
  return Feed(held);
}

Status Unpacker::Feed(std::span<const uint8_t> piece) {
  if (declared_ < 0) return header(piece);
  if (piece.empty()) return {};
  if (ended_) return Fail(Error::New("bytes after the frame"));
  auto* d = static_cast<ZSTD_DCtx*>(dctx_);
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t r = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(r)) return Fail(ZstdError(r));
    produced_ += static_cast<int64_t>(out.pos);
    // Checked before the sink is called, so the sink is never handed more than the declared size.
    if (produced_ > declared_) return Fail(Error::New("frame decodes to more than it declares"));
    if (out.pos > 0) {
      // Parts go out before the frame's checksum has been reached: the sink's text counts only
      // once Finish succeeds.
      if (auto s = sink_(std::span<const uint8_t>(out_.data(), out.pos)); !s) return s;
    }
    // Zero means the frame is fully decoded and flushed; input left over belongs to no frame.
    if (r == 0) {
      ended_ = true;
      if (in.pos < in.size) return Fail(Error::New("bytes after the frame"));
      return {};
    }
    // A full output buffer may leave decoded bytes inside the decoder: go round again.
    if (in.pos == in.size && out.pos < out.size) return {};
  }
}

Status Unpacker::Finish() {
  if (declared_ < 0) return Fail(Error::New("truncated frame header"));
  if (!ended_) return Fail(Error::New("truncated frame"));
  if (produced_ != declared_) return Fail(Error::New("frame decodes to less than it declares"));
  return {};
}

Result<std::vector<uint8_t>> UnpackText(std::span<const uint8_t> packed, std::span<const uint8_t> prefix,
                                        int64_t maxText) {
  std::vector<uint8_t> text;
  // An exactText of -1 turns the exact-size check off, leaving maxText as the limit.
  Unpacker u(prefix, maxText, -1, [&](std::span<const uint8_t> piece) {
    text.insert(text.end(), piece.begin(), piece.end());
    return Status();
  });
  if (auto s = u.Feed(packed); !s) return Fail(s.error());
  if (auto s = u.Finish(); !s) return Fail(s.error());
  return text;
}

}  // namespace et
