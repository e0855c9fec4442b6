// Update, download step: the chunks found nowhere on disk are already being fetched since the
// assembly started the workers; wait for them, then fetch the chunks whose local copy failed.
// Each chunk is fetched once and written to every staging region that needs it. The first error
// a worker gives up on stops the step.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "release/codec.h"
#include "patch/internal/delta_source.h"
#include "patch/internal/feed.h"
#include "patch/internal/update_run.h"

namespace et::patch {

void notePlaced(UpdateRun& run, const ChunkDest& d, std::span<const uint8_t> data, bool checked) {
  // The commit syncs the file system: what is whole and hashed starts its write-back now, in
  // pieces of megabytes rather than a call per chunk, so that it overlaps the download.
  if (auto settled = run.Hashes->placed(d.File, d.Chunk, data, checked); settled.Len > 0)
    run.Files.startWriteback(d.File, settled.Off, settled.Len);
}

Status placeChunk(UpdateRun& run, const ChunkDest& d, std::span<const uint8_t> data, bool checked) {
  if (auto s = run.Files.writeAt(d.File, data, d.Off); !s) return s;
  notePlaced(run, d, data, checked);
  return {};
}

// Tries a chunk up to Limits.ChunkAttempts times, pausing `attempt` times Limits.RetryPause
// before each new attempt (1 s before the second, 2 s before the third by default). Under a
// speed limit, each attempt first waits for its share.
Status fetchChunk(UpdateRun& run, const Context& ctx, const PendingChunk& p) {
  const Updater& u = run.U;
  // Each worker receives and decodes through the same two buffers from chunk to chunk: fresh
  // ones per request cost an allocation, page faults and clearing every time. They go with the
  // worker's thread.
  thread_local std::vector<uint8_t> body, data;
  Error last;
  for (int k = 0; k < u.Limits.ChunkAttempts; ++k) {
    if (k > 0 && ctx.WaitFor(k * u.Limits.RetryPause)) return Fail(ctx.Err());
    if (run.Pace) {
      if (auto s = run.Pace->Take(ctx, p.Chunk.Stored); !s) return s;
    }
    body.clear();
    Status got = getTo(u, ctx, ChunkKey(p.Chunk.Hash), p.Chunk.Stored + 4096, [](std::span<const uint8_t> piece) {
      body.insert(body.end(), piece.begin(), piece.end());
      return Status();
    });
    // Unchecked, a chunk is hashed once, into its files' hashes, instead of twice.
    Status decoded = !got ? got : p.Checked ? DecodeChunkInto(body, p.Chunk, data) : DecodeChunkSizedInto(body, p.Chunk, data);
    if (decoded) {
      for (const ChunkDest& d : p.Dests)
        if (auto s = placeChunk(run, d, data, p.Checked); !s) return s;
      return {};
    }
    if (ctx.Done()) return Fail(ctx.Err());
    last = decoded.error();
  }
  return Fail(last);
}

int fetchWorkers(const Updater& u, const std::vector<std::shared_ptr<PendingChunk>>& list) {
  // A number the caller chose is kept as it is.
  if (u.Workers >= 1) return u.Workers;
  // A delta is a few kilobytes: its time is the round trip, not the line, so a list of them
  // keeps more requests in flight than whole chunks need to fill the line.
  const auto deltas = std::count_if(list.begin(), list.end(), [](const auto& p) { return p->Delta != nullptr; });
  return static_cast<int>(std::min<int64_t>(kMaxWorkers, kDefaultWorkers + std::min<int64_t>(deltas / 4, kDeltaWorkers)));
}

std::unique_ptr<FetchPool> startFetching(UpdateRun& run, const std::vector<std::shared_ptr<PendingChunk>>& list) {
  return std::make_unique<FetchPool>(run.Ctx, fetchWorkers(run.U, list), list, run.Progress,
                                     [&run](const Context& ctx, const PendingChunk& p, FetchPool& pool) -> Status {
                                       // A chunk planned as a delta is fetched whole only when its
                                       // delta cannot serve.
                                       if (p.Delta) {
                                         auto rebuilt = fetchDelta(run, ctx, p, pool);
                                         if (!rebuilt) return Fail(rebuilt.error());
                                         if (*rebuilt) {
                                           pool.count(p.Delta->Entry.Size);
                                           return {};
                                         }
                                       }
                                       if (auto s = fetchChunk(run, ctx, p); !s) return s;
                                       pool.count(p.Chunk.Stored);
                                       return {};
                                     });
}

namespace {

// The files whose hash came out wrong may hold a chunk that was placed unchecked: copied from a
// local file whose record lied (changed under the same size and time), or fetched whole and well
// formed but not the chunk. Each of their chunks is read back and checked, and the wrong ones
// are fetched again, checked this time. The files are then read whole by the install. A file
// none of whose chunks is wrong stays wrong, and the install refuses it.
Status recheck(UpdateRun& run) {
  if (!run.Hashes) return {};
  std::vector<std::shared_ptr<PendingChunk>> again;
  std::unordered_map<Digest, PendingChunk*, DigestHash> byHash;
  std::vector<uint8_t> buf;
  // The chunks fetched whole, looked up only once a wrong chunk is found.
  std::unordered_set<Digest, DigestHash> fetched;
  auto wasFetched = [&](const Digest& h) {
    if (fetched.empty()) {
      for (const auto& p : run.Downloads) fetched.insert(p->Chunk.Hash);
      for (const auto& p : run.LateDownloads) fetched.insert(p->Chunk.Hash);
    }
    return fetched.contains(h);
  };
  int64_t bytes = 0;
  for (size_t i = 0; i < run.Rebuild.size(); ++i) {
    if (run.Hashes->verdict(i) != OrderedHashes::Verdict::Wrong) continue;
    const File& f = *run.Rebuild[i];
    auto h = run.Files.staging(i);
    if (!h) return Fail(h.error());
    bool found = false;
    int64_t off = 0;
    for (size_t j = 0; j < f.Chunks.size(); off += f.Chunks[j].Size, ++j) {
      if (run.Ctx.Done()) return Fail(run.Ctx.Err());
      const Chunk& c = f.Chunks[j];
      if (readChecked(**h, off, c, buf)) continue;
      // Counted as copied, but the copy was not the chunk.
      if (!wasFetched(c.Hash)) run.Report.Reused -= c.Size;
      auto& p = byHash[c.Hash];
      if (!p) {
        again.push_back(std::make_shared<PendingChunk>(PendingChunk{c, {}, {}, true}));
        p = again.back().get();
        bytes += c.Stored;
      }
      p->Dests.push_back(ChunkDest{i, off, j});
      found = true;
    }
    if (found) run.Hashes->retire(i);
  }
  if (again.empty()) return {};
  run.DownloadTotal += bytes;
  run.Progress.extend(bytes);
  auto pool = startFetching(run, again);
  pool->reportTo();
  return pool->finish();
}

}  // namespace

Status download(UpdateRun& run) {
  run.DownloadTotal = 0;
  for (const auto& p : run.Downloads) run.DownloadTotal += p->fetchBytes();
  for (const auto& p : run.LateDownloads) run.DownloadTotal += p->Chunk.Stored;
  run.Progress.stage(Stage::Download, run.DownloadTotal);

  if (run.Fetching) {
    run.Fetching->reportTo();
    Status s = run.Fetching->finish();
    run.Fetching.reset();
    if (!s) return s;
  }
  finishDeltas(run);
  if (!run.LateDownloads.empty()) {
    auto late = startFetching(run, run.LateDownloads);
    late->reportTo();
    if (auto s = late->finish(); !s) return s;
  }
  if (auto s = recheck(run); !s) return s;
  // One record per missing chunk, with its destinations: not needed to install.
  std::vector<std::shared_ptr<PendingChunk>>().swap(run.Downloads);
  std::vector<std::shared_ptr<PendingChunk>>().swap(run.LateDownloads);
  return {};
}

}  // namespace et::patch
