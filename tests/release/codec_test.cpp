#include "release/codec.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "release/hash.h"
#include "support/files.h"

namespace et {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint32_t seed = 1) {
  // Compressible but not trivially so: a counter mixed with a small LCG.
  Bytes b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>((i / 64) ^ ((x >> 16) & 0x07));
  }
  return b;
}


Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One frame with the content size and a checksum in its header.
Bytes Frame(const Bytes& content) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  Bytes out(ZSTD_compressBound(content.size()));
  size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// One frame written as a stream: no content size in its header, and the window the
// compressor was told to use, whatever the content's length.
Bytes StreamFrame(const Bytes& content, int windowLog = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  if (windowLog) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  Bytes out(ZSTD_compressBound(content.size()) + 1024);
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{content.data(), content.size(), 0};
  size_t r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue);
  EXPECT_FALSE(ZSTD_isError(r));
  do {
    r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(r));
  } while (r != 0 && !ZSTD_isError(r));
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

Bytes Skippable(const Bytes& content) {
  Bytes out = {0x50, 0x2A, 0x4D, 0x18};  // 0x184D2A50, little-endian
  uint32_t n = static_cast<uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Chunk ChunkOf(const Bytes& content) {
  return Chunk{DigestOf(content), static_cast<int64_t>(content.size()), 1};
}

std::string Altered(const Chunk& c) { return "morceau " + c.Hash.Hex().substr(0, 12) + " : contenu altéré"; }

// A decoder error: the prefix, then the wrapped cause's own text.
// The decoder's failure wraps its cause under the chunk's name. An empty `cause` stands for the
// library's own text, which may change between its versions: only its presence is checked.
void ExpectDecoderError(const Result<Bytes>& got, const Chunk& c, std::string_view cause) {
  ASSERT_FALSE(got.has_value());
  const Error& err = got.error();
  ASSERT_TRUE(err.cause()) << err.message();
  EXPECT_EQ(err.message(), "morceau " + c.Hash.Hex().substr(0, 12) + " : " + err.cause().message());
  if (cause.empty()) {
    EXPECT_FALSE(err.cause().message().empty());
  } else {
    EXPECT_EQ(err.cause().message(), cause);
  }
}

TEST(DecodeChunk, ConcatenatedFramesDecodeInOrder) {
  Bytes content = B("abcdefghij");
  Chunk c = ChunkOf(content);
  auto got = DecodeChunk(Cat({Frame(B("abc")), Frame(B("defghij"))}), c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
}

TEST(DecodeChunk, SkippableFramesContributeNothing) {
  Bytes content = B("abcdefghij");
  Chunk c = ChunkOf(content);
  Bytes data = Cat({Skippable(B("note")), Frame(B("abc")), Skippable({}), StreamFrame(B("defghij")),
                    Skippable(B("end"))});
  auto got = DecodeChunk(data, c);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
}

// A block as another encoder may write it: its 3-byte header (last flag, type: 0 raw, 1 RLE,
// 2 compressed; size), then its body.
Bytes Block(int type, uint32_t size, bool last, const Bytes& body = {}) {
  uint32_t h = (last ? 1u : 0u) | static_cast<uint32_t>(type) << 1 | size << 3;
  return Cat({{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)}, body});
}

// A frame with no content size and no checksum (a 1 KiB window) made of `blocks`.
Bytes BlockFrame(std::initializer_list<Bytes> blocks) {
  return Cat({{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00}, Cat(blocks)});
}

// Whatever the library's streaming decoder makes of an object is the chunk: empty blocks of any
// type, which its single-pass call refuses when they claim to be compressed, included.
TEST(DecodeChunk, EveryBlockShapeTheLibraryStreamsDecodes) {
  const Bytes kEmptyRaw = Block(0, 0, false), kEmptyCompressed = Block(2, 0, false);
  struct Case {
    const char* Name;
    Bytes Data;
    Bytes Content;
  } cases[] = {
      // The chunk fuzzer's find (fuzz/seeds.cpp keeps it).
      {"skippable, empty blocks and a raw byte, skippable",
       Cat({Skippable(B("xyz")),
            BlockFrame({kEmptyCompressed, kEmptyRaw, kEmptyRaw, kEmptyRaw, kEmptyRaw, Block(0, 1, true, {0x00})}),
            Skippable({'x', 'y', 0x00})}),
       {0x00}},
      {"an RLE block, then an empty last one", BlockFrame({Block(1, 5, false, B("a")), Block(0, 0, true)}),
       B("aaaaa")},
      {"an empty compressed block between raw ones",
       BlockFrame({Block(0, 3, false, B("abc")), kEmptyCompressed, Block(0, 2, true, B("de"))}), B("abcde")},
      {"a frame of one empty compressed last block, then a sound frame",
       Cat({BlockFrame({Block(2, 0, true)}), Frame(B("abc"))}), B("abc")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto got = DecodeChunk(tc.Data, ChunkOf(tc.Content));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(*got, tc.Content);
    }
  }
}

TEST(DecodeChunk, ContentThatIsNotExactlyTheChunkIsAltered) {
  Bytes content = B("abcdefghij");
  Chunk c = ChunkOf(content);
  Chunk wrongHash = c;
  wrongHash.Hash = DigestOf(B("something else"));
  struct Case {
    const char* Name;
    Bytes Data;
    et::Chunk Chunk;
  } cases[] = {
      {"empty object", {}, c},
      {"only a skippable frame", Skippable(B("x")), c},
      {"one byte longer", Frame(B("abcdefghijk")), c},
      {"far longer, size in header", Frame(Pattern(5000)), c},
      {"far longer, streamed", StreamFrame(Pattern(5000)), c},
      {"one byte shorter", Frame(B("abcdefghi")), c},
      {"other hash", Frame(content), wrongHash},
  };
  for (const Case& tc : cases) {
    auto got = DecodeChunk(tc.Data, tc.Chunk);
    ASSERT_FALSE(got.has_value()) << tc.Name;
    EXPECT_EQ(got.error().message(), Altered(tc.Chunk)) << tc.Name;
    EXPECT_FALSE(got.error().cause()) << tc.Name;
  }
}

TEST(DecodeChunk, StreamsTheDecoderRefusesGiveItsError) {
  Bytes content = B("abcdefghij");
  Chunk c = ChunkOf(content);

  Bytes badChecksum = Frame(content);
  badChecksum.back() ^= 0x01;  // the checksum is the frame's last 4 bytes

  // A single-segment frame (no window descriptor) with a one-byte dictionary id inserted
  // after the header descriptor: everything else about the frame is sound.
  Bytes withDict = Frame(content);
  ASSERT_EQ(withDict[4] & 0x20, 0x20) << "expected a single-segment frame";
  ASSERT_EQ(withDict[4] & 0x03, 0x00);
  withDict[4] |= 0x01;
  withDict.insert(withDict.begin() + 5, 0x2A);

  Bytes truncated = Frame(content);
  truncated.pop_back();

  struct Case {
    const char* Name;
    Bytes Data;
    std::string Cause;
  } cases[] = {
      {"raw bytes without magic", content, ""},
      {"wrong checksum", badChecksum, ""},
      {"dictionary id", withDict, "frame needs dictionary 42, none is available"},
      {"dictionary frame after a good one", Cat({Frame(B("abc")), withDict}),
       "frame needs dictionary 42, none is available"},
      {"window above 8 MiB", StreamFrame(content, 24), "frame window of 16777216 bytes exceeds the 8 MiB limit"},
      {"truncated frame", truncated, ""},
      {"garbage after a frame", Cat({Frame(content), B("zz")}), ""},
      {"header cut short", Bytes(truncated.begin(), truncated.begin() + 5), "truncated frame header"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    ExpectDecoderError(DecodeChunk(tc.Data, c), c, tc.Cause);
  }
}

// Frames of the library's pre-1.0 formats declaring a 64 MiB window (the v0.7 one is the input
// the chunk fuzzer found): the library's older stream decoders allocate such a window whatever
// window limit the context has. They are not frames of the chunk format, so the header walk
// refuses them by their magic number before anything is decoded or reserved, also after a
// sound frame.
TEST(DecodeChunk, OlderFormatFramesAreRefusedBeforeDecoding) {
  Bytes content = B("abcdefghij");
  Chunk c = ChunkOf(content);
  const std::string unknownMagic = ZSTD_getErrorString(ZSTD_error_prefix_unknown);
  struct Case {
    const char* Name;
    Bytes Frame;
  } cases[] = {
      {"v0.5", {0x25, 0xB5, 0x2F, 0xFD, 0x0F, 0x00, 0x00, 0x00}},
      {"v0.6", {0x26, 0xB5, 0x2F, 0xFD, 0x0E, 0x00, 0x00, 0x00}},
      {"v0.7", {0x27, 0xB5, 0x2F, 0xFD, 0x00, 0x80, 0x01, 0x00, 0x00}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    ExpectDecoderError(DecodeChunk(tc.Frame, c), c, unknownMagic);
    ExpectDecoderError(DecodeChunk(Cat({Frame(B("abc")), tc.Frame}), c), c, unknownMagic);
  }
}

TEST(DecodeChunk, EightMebibytesIsTheCeiling) {
  constexpr size_t kMax = 8 * 1024 * 1024;
  Bytes max = Pattern(kMax);
  auto got = DecodeChunk(Frame(max), ChunkOf(max));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), kMax);
  EXPECT_EQ(*got, max);

  Bytes over = Pattern(kMax + 1);
  Chunk c = ChunkOf(over);
  Bytes half(over.begin(), over.begin() + kMax / 2);
  Bytes rest(over.begin() + kMax / 2, over.end());
  struct Case {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"size in header", Frame(over)},
      {"streamed, no size in header", StreamFrame(over, 23)},
      {"two frames adding up past it", Cat({Frame(half), Frame(rest)})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    ExpectDecoderError(DecodeChunk(tc.Data, c), c, "decoded size exceeds the 8 MiB limit");
  }
}

TEST(DecodeChunk, ManyThreadsShareTheDecoder) {
  // More threads than decoding contexts, so calls queue for a free one.
  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  struct Sample {
    Bytes Data;
    et::Chunk Chunk;
    Bytes Content;
  };
  std::vector<Sample> samples;
  for (uint32_t i = 0; i < 6; ++i) {
    Bytes content = Pattern(1000 + 40000 * i, i + 1);
    samples.push_back({i % 2 ? StreamFrame(content) : Frame(content), ChunkOf(content), content});
  }
  Bytes bad = samples[0].Data;
  bad.back() ^= 0x01;

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const Sample& s = samples[(t + r) % samples.size()];
        auto got = DecodeChunk(s.Data, s.Chunk);
        if (!got || *got != s.Content) failures++;
        if (DecodeChunk(bad, samples[0].Chunk).has_value()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace et
