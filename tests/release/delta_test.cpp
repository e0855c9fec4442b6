#include "release/delta.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "release/codec.h"
#include "release/hash.h"

namespace et {
namespace {

using Bytes = std::vector<uint8_t>;

// Incompressible bytes: only a delta against a similar base makes them small.
Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// `base` with `count` overwrites of `len` bytes spread through it.
Bytes Edited(Bytes base, int count, size_t len, uint32_t seed) {
  Bytes patch = Noise(len, seed);
  for (int i = 0; i < count; ++i) {
    size_t at = (base.size() - len) * static_cast<size_t>(i + 1) / static_cast<size_t>(count + 1);
    std::copy(patch.begin(), patch.end(), base.begin() + static_cast<ptrdiff_t>(at));
  }
  return base;
}

Chunk ChunkOf(const Bytes& content) { return Chunk{DigestOf(content), static_cast<int64_t>(content.size()), 1}; }

Bytes Encode(const Bytes& base, const Bytes& content, int level = 3) {
  DeltaEncoder enc(level);
  auto d = enc.Encode(base, content);
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d.value_or(Bytes{});
}

void PutLE(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A frame written by hand: a two-byte content size field, the window descriptor `wd` (none
// when single-segment), and one raw block holding `content` (which must be 256 bytes or more).
Bytes HandFrame(const Bytes& content, std::optional<uint8_t> wd) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
  f.push_back(wd ? 0x40 : 0x60);  // content size in 2 bytes; single segment when no window byte
  if (wd) f.push_back(*wd);
  PutLE(f, content.size() - 256, 2);
  PutLE(f, (content.size() << 3) | 1, 3);  // last block, raw
  f.insert(f.end(), content.begin(), content.end());
  return f;
}

// A single-segment header declaring `size` bytes in a four-byte field, with nothing after it.
Bytes HeaderDeclaring(uint64_t size) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};
  PutLE(f, size, 4);
  return f;
}

TEST(Delta, AnEditedChunkRebuildsFromItsBaseForAFractionOfItsSize) {
  struct Case {
    const char* Name;
    size_t Size;
    int Edits;
    size_t Len;
    int Level;
  };
  const Case cases[] = {
      {"one small edit", 128 << 10, 1, 1024, 3},
      {"scattered edits", 128 << 10, 8, 512, 19},
      {"largest chunk against largest base", static_cast<size_t>(kMaxChunkSize), 4, 8192, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes base = Noise(c.Size, 1);
    Bytes target = Edited(base, c.Edits, c.Len, 2);
    Bytes delta = Encode(base, target, c.Level);
    EXPECT_LT(delta.size(), c.Edits * c.Len + 1024);
    auto got = ApplyDelta(delta, base, ChunkOf(target));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, target);
  }
}

TEST(Delta, DecodersServeManyThreadsAndSurviveRefusals) {
  Bytes base = Noise(64 << 10, 3);
  Bytes target = Edited(base, 3, 700, 4);
  Bytes delta = Encode(base, target);
  Bytes damaged = delta;
  damaged[damaged.size() / 2] ^= 0x40;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // A failed decode must not leave its context holding a prefix for the next call.
        if ((i + t) % 3 == 0) {
          if (ApplyDelta(damaged, base, ChunkOf(target))) ++wrong;
        } else {
          auto got = ApplyDelta(delta, base, ChunkOf(target));
          if (!got || *got != target) ++wrong;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Delta, RefusesWhatDoesNotRebuildTheChunk) {
  const Bytes base = Noise(4096, 5);
  const Bytes target = Edited(base, 2, 300, 6);
  const Bytes delta = Encode(base, target);
  const Chunk want = ChunkOf(target);
  const std::string prefix = "delta du morceau " + want.Hash.Hex().substr(0, 12) + " : ";
  const Bytes raw = Noise(300, 7);

  auto flipped = [&](size_t at) {
    Bytes d = delta;
    d[at] ^= 0x01;
    return d;
  };
  Bytes wrongBase = base;
  wrongBase[100] ^= 0xFF;
  Bytes trailing = delta;
  trailing.push_back(0);
  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0};
  Bytes legacy = {0x27, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // the 0.7 format's magic
  // Written as a stream, the frame does not declare its content size.
  Bytes streamed(ZSTD_compressBound(target.size()) + 64);
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_outBuffer ob{streamed.data(), streamed.size(), 0};
    ZSTD_inBuffer ib{target.data(), target.size(), 0};
    ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue);  // so the size is not known up front
    while (ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    streamed.resize(ob.pos);
  }

  struct Case {
    const char* Name;
    Bytes Delta;
    Bytes Base;
    Chunk Target;
    std::string Error;  // the whole text, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"a damaged block", flipped(delta.size() / 2), base, want, prefix},
      {"a damaged checksum", flipped(delta.size() - 1), base, want, prefix},
      {"a wrong base", delta, wrongBase, want, prefix},
      {"a shorter base", delta, Bytes(base.begin(), base.begin() + 2048), want, prefix},
      {"another chunk's hash", delta, base, ChunkOf(base), "delta du morceau " + ChunkOf(base).Hash.Hex().substr(0, 12) + " : contenu altéré"},
      // Told from the header, before anything is allocated or decoded.
      {"another chunk's size", delta, base, Chunk{want.Hash, want.Size + 1, 1},
       prefix + "delta frame declares 4096 bytes, the chunk has 4097"},
      {"bytes after the frame", trailing, base, want, prefix + "bytes after the delta frame"},
      {"a skippable frame", skippable, base, want, prefix + "a delta is one Zstandard frame, not a skippable frame"},
      {"a pre-1.0 frame", legacy, base, want, prefix},
      {"no content size", streamed, base, want, prefix + "delta frame does not declare its content size"},
      {"above the ceiling", HeaderDeclaring(static_cast<uint64_t>(kMaxChunkSize) + 1), base, want,
       prefix + "decoded size exceeds the 8 MiB limit"},
      {"a window beyond base and content", HandFrame(raw, 20 << 3), base, ChunkOf(raw),
       "delta du morceau " + ChunkOf(raw).Hash.Hex().substr(0, 12) +
           " : frame window of 1073741824 bytes exceeds the base and content it covers (4396 bytes)"},
      {"a base above the ceiling", delta, Bytes(static_cast<size_t>(kMaxChunkSize) + 1), want,
       prefix + "delta base exceeds the 8 MiB limit"},
      {"an empty delta", {}, base, want, prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ApplyDelta(c.Delta, c.Base, c.Target);
    ASSERT_FALSE(got.has_value());
    if (c.Error.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(c.Error)) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.Error.size()) << "the decoder's own error is missing";
    } else {
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }

  // The window limit admits what base and content need: the same hand-made frame with a 1 KiB
  // window (here within base + content), or a single-segment one, decodes.
  for (auto wd : {std::optional<uint8_t>(0), std::optional<uint8_t>()}) {
    auto got = ApplyDelta(HandFrame(raw, wd), base, ChunkOf(raw));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, raw);
  }
}

}  // namespace
}  // namespace et
