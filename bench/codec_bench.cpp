// Throughput of hashing and chunk decoding on 1 MiB blocks, as bytes per second of content.
// Compare with `openssl speed -evp sha256` and `zstd -b` on the same machine (bench/codec.sh).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <random>
#include <vector>

#include "release/codec.h"
#include "release/hash.h"

namespace {

constexpr size_t kBlock = 1 << 20;

// Half random, half repetitive: compresses roughly like game data.
std::vector<uint8_t> SampleBlock() {
  std::vector<uint8_t> b(kBlock);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < kBlock; ++i) b[i] = i < kBlock / 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i % 251);
  return b;
}

void BM_Sum(benchmark::State& state) {
  auto block = SampleBlock();
  for (auto _ : state) benchmark::DoNotOptimize(et::Sum(block));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Sum)->ThreadRange(1, 2)->UseRealTime();

void BM_DecodeChunk(benchmark::State& state) {
  auto block = SampleBlock();
  std::vector<uint8_t> stored(ZSTD_compressBound(kBlock));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, static_cast<int>(state.range(0)));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  size_t n = ZSTD_compress2(cctx, stored.data(), stored.size(), block.data(), block.size());
  ZSTD_freeCCtx(cctx);
  stored.resize(n);
  et::Chunk c{et::DigestOf(block), static_cast<int64_t>(kBlock), static_cast<int64_t>(n)};
  for (auto _ : state) {
    auto out = et::DecodeChunk(stored, c);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
// Level 19 is the publisher's default; 3 a fast level.
BENCHMARK(BM_DecodeChunk)->Arg(3)->Arg(19)->ThreadRange(1, 2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
