// Release throughput of embertide-publish on the sample game: MB/s of "release" at the default
// level (19) and a fast one (3), for version 1 into an empty store and version 2 on top of it,
// the share of version 2's chunks that version 1 already stored, and the chunk deltas version 2
// offers against version 1 (deltas on, as by default).
//
// publish_bench [--scale MB] [--chunk-size BYTES] [--threads N]   (not run by the tests)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/core/flags.h"
#include "keys.h"
#include "release/codec.h"
#include "release_command.h"
#include "sample_game.h"

namespace fs = std::filesystem;

namespace {

// One published release: its level, its label, the publisher's totals and the wall time. Rows are
// appended in loop order (level 19 version 1, level 19 version 2, then the same for level 3), and
// the closing line of the report depends on that order.
struct Row {
  int Level;
  // Points at a string literal, so a row owns nothing here and can be copied freely.
  const char* Release;
  et::ReleaseSummary Sum;
  double Seconds;
};

}  // namespace

int main(int argc, char** argv) {
  double scale = 32;
  int64_t chunk = 1 << 20;
  // Zero lies outside the accepted range of 1 to 1024, so it can only mean that the flag was not
  // given; the report then prints "all".
  int threads = 0;
  et::FlagSet flags("publish_bench", et::FlagSet::Style::Long);
  flags.Float(&scale, "scale", scale, "`MB` size of the sample game");
  flags.Int(&chunk, "chunk-size", chunk, 1024, et::kMaxChunkSize, "`BYTES` average chunk size");
  flags.Int(&threads, "threads", threads, 1, 1024, "`N` compressing threads");
  // A leftover positional argument is refused as well. In that case the parse itself succeeded and
  // there is no error to read, which is why the message is chosen on s.
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s || !flags.Args().empty()) {
    std::fprintf(stderr, "%susage: publish_bench [--scale MB] [--chunk-size BYTES] [--threads N]\n",
                 s ? "" : (s.error().message() + "\n").c_str());
    return 2;
  }
  // The random suffix keeps runs on the same machine from sharing a folder.
  fs::path root = fs::temp_directory_path() / fmt::format("publish-bench-{}", std::random_device{}());
  fs::create_directories(root);
  // Every later failure leaves through here, so the games, keys and stores are removed before the
  // exit code 1 is returned.
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "publish_bench: %s\n", what.c_str());
    fs::remove_all(root);
    return 1;
  };

  // Both game trees are made once, before any timing, and serve both levels.
  for (int v : {1, 2}) {
    if (auto s = et::MakeSampleGame({(root / fmt::format("v{}", v)).string(), v, scale, ""}); !s)
      return fail(s.error().message());
  }
  if (auto s = et::GenerateKeyPair((root / "key").string()); !s) return fail(s.error().message());

  std::vector<Row> rows;
  for (int level : {19, 3}) {
    // Each level gets its own store. With a shared one, version 1 at level 3 would find the chunks
    // of level 19 and would no longer start from an empty store.
    std::string store = (root / fmt::format("store-{}", level)).string();
    // Version 1 must come first: version 2 finds its reused chunks and delta bases in what version
    // 1 stored.
    for (int v : {1, 2}) {
      et::ReleaseOptions o;
      o.Store = store;
      o.KeyFile = (root / "key.key").string();
      o.Version = fmt::format("{}.0.0", v);
      o.Executable = "bin/embertide-game";
      o.Published = v == 1 ? "2025-03-01T18:00:00Z" : "2025-04-01T18:00:00Z";
      o.Level = level;
      o.ChunkSize = chunk;
      o.Threads = threads;
      o.GameDir = (root / fmt::format("v{}", v)).string();
      // Only PublishRelease runs between the two clock readings; filling in the options and
      // handling errors stay outside the measured time.
      auto t0 = std::chrono::steady_clock::now();
      auto r = et::PublishRelease(o, et::Context::Background(), nullptr);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r) return fail(r.error().message());
      rows.push_back({level, v == 1 ? "v1 (empty store)" : "v2 (on v1)", *r, secs});
    }
  }

  std::printf("sample game at scale %.0f MB, average chunk %lld bytes, %s threads\n\n", scale,
              static_cast<long long>(chunk), threads ? std::to_string(threads).c_str() : "all");
  std::printf("%-6s %-17s %8s %8s %8s %7s %7s %10s %6s %7s %9s\n", "level", "release", "MB", "seconds", "MB/s", "new",
              "reused", "stored MB", "ratio", "deltas", "delta MB");
  for (const Row& r : rows) {
    const auto& t = r.Sum.Totals;
    // MB means 1e6 bytes here, and the speed counts game content, not compressed output:
    // 32,000,000 bytes in 4 seconds print as 8.0 MB/s. The ratio is content over stored bytes, and
    // falls back to 1.0 when nothing was stored, to avoid dividing by zero.
    std::printf("%-6d %-17s %8.1f %8.2f %8.1f %7lld %7lld %10.1f %6.2f %7lld %9.2f\n", r.Level, r.Release,
                r.Sum.Bytes / 1e6, r.Seconds, r.Sum.Bytes / 1e6 / r.Seconds, static_cast<long long>(t.Written),
                static_cast<long long>(t.Reused), t.WrittenBytes / 1e6,
                t.StoredBytes ? static_cast<double>(t.ContentBytes) / static_cast<double>(t.StoredBytes) : 1.0,
                static_cast<long long>(r.Sum.Deltas.Offered), r.Sum.Deltas.OfferedBytes / 1e6);
  }
  // Index 1 is version 2 at level 19. The share is taken over distinct chunks, so 45 reused of 50
  // print as 90.0%.
  const auto& v2 = rows[1].Sum;
  std::printf("\nchunks of v2 already stored by v1: %lld of %lld (%.1f%%)\n", static_cast<long long>(v2.Totals.Reused),
              static_cast<long long>(v2.DistinctChunks),
              100.0 * static_cast<double>(v2.Totals.Reused) / static_cast<double>(v2.DistinctChunks));
  fs::remove_all(root);
  return 0;
}
