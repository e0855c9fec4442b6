// Packed texts: the round trip alone and against a prefix, arriving in pieces of any size, and
// frames a hostile store could serve, each refused before it costs more than its limits.
#include "release/packed_text.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace et {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A manifest-like text: lines of hash text, most of which the next version keeps.
std::string Lines(int n, int changedEvery, char mark) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    char hex[65];
    for (int k = 0; k < 64; ++k) hex[k] = "0123456789abcdef"[(i * 7919 + k * 104729 + (i * k) % 13) % 16];
    hex[64] = 0;
    if (changedEvery > 0 && i % changedEvery == 0) hex[5] = mark;
    s += fmt::format("{{\"hash\":\"{}\",\"size\":{}}},\n", hex, 131072 + i);
  }
  return s;
}

Result<Bytes> Fed(const Bytes& packed, const Bytes& prefix, int64_t maxText, int64_t exact, size_t piece) {
  Bytes out;
  Unpacker u(prefix, maxText, exact, [&](std::span<const uint8_t> p) {
    out.insert(out.end(), p.begin(), p.end());
    return Status();
  });
  for (size_t at = 0; at < packed.size(); at += piece) {
    auto part = std::span(packed).subspan(at, std::min(piece, packed.size() - at));
    if (auto s = u.Feed(part); !s) return Fail(s.error());
  }
  if (auto s = u.Finish(); !s) return Fail(s.error());
  return out;
}

TEST(PackedText, RoundTripsAloneAndAgainstAnEarlierTextInPiecesOfAnySize) {
  const Bytes old = B(Lines(4000, 0, 'x')), next = B(Lines(4000, 97, 'z'));
  auto alone = PackText(next, {}, 9).value();
  auto patch = PackText(next, old, 9).value();
  // The patch carries only the changed lines: far below the text packed alone.
  EXPECT_LT(patch.size() * 10, alone.size()) << patch.size() << " vs " << alone.size();
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, patch.size() + alone.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(Fed(alone, {}, 1 << 30, static_cast<int64_t>(next.size()), piece).value(), next);
    EXPECT_EQ(Fed(patch, old, 1 << 30, static_cast<int64_t>(next.size()), piece).value(), next);
  }
  EXPECT_EQ(UnpackText(PackText({}, {}, 3).value(), {}, 10).value(), Bytes{});
}

// A frame with the given header settings, made by the library itself.
Bytes Framed(const Bytes& text, bool sizeFlag, int windowLog, const Bytes& prefix = {}) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, sizeFlag);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
  Bytes out(ZSTD_compressBound(text.size()));
  size_t n;
  if (sizeFlag) {
    n = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
  } else {
    // Streamed without a pledged size: the header then declares none.
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    n = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    n = o.pos;
  }
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

TEST(PackedText, HostileFramesAreRefusedWithinTheirLimits) {
  const Bytes old = B(Lines(500, 0, 'x')), text = B(Lines(500, 11, 'q'));
  const Bytes good = PackText(text, old, 3).value();
  const int64_t n = static_cast<int64_t>(text.size());
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut(good.begin(), good.end() - 5);
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes skippable{0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  // A one-byte text declaring a window of 2^27 bytes, without a prefix: the library never
  // makes one (it shrinks the window to the text), so the frame is written by hand.
  const Bytes wide{0x28, 0xb5, 0x2f, 0xfd, 0x80, 17 << 3, 1, 0, 0, 0, 0x09, 0, 0, 'a'};
  struct Row {
    const char* Name;
    Bytes Packed, Prefix;
    int64_t MaxText, Exact;
  };
  const Row rows[] = {
      {"NoDeclaredSize", Framed(text, false, 20), {}, 1 << 20, -1},
      {"DeclaresMoreThanTheLimit", PackText(text, {}, 3).value(), {}, n - 1, -1},
      {"DeclaresOtherThanExpected", good, old, 1 << 20, n + 1},
      {"WindowBeyondPrefixAndText", wide, {}, 1 << 30, -1},
      {"BytesAfterTheFrame", trailing, old, 1 << 20, n},
      {"Truncated", cut, old, 1 << 20, n},
      {"Damaged", flipped, old, 1 << 20, n},
      {"AnotherPrefix", good, B(Lines(500, 3, 'y')), 1 << 20, n},
      {"NoPrefix", good, {}, 1 << 20, n},
      {"SkippableFrame", skippable, {}, 1 << 20, -1},
      {"Empty", {}, {}, 1 << 20, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    for (size_t piece : {size_t{3}, size_t{1} << 20}) {
      size_t written = 0;
      Unpacker u(r.Prefix, r.MaxText, r.Exact, [&](std::span<const uint8_t> p) {
        written += p.size();
        return Status();
      });
      Status s;
      for (size_t at = 0; at < r.Packed.size() && s; at += piece)
        s = u.Feed(std::span(r.Packed).subspan(at, std::min(piece, r.Packed.size() - at)));
      if (s) s = u.Finish();
      EXPECT_FALSE(s);
      EXPECT_LE(written, static_cast<size_t>(std::max<int64_t>(r.MaxText, 0)));
    }
  }
}

}  // namespace
}  // namespace et
