// Update, download step: fetch each missing chunk once with a fixed pool of workers and write it
// to every staging region that needs it. The first error a worker gives up on stops the step.
#include <mutex>
#include <thread>

#include "base/work_queue.h"
#include "release/codec.h"
#include "patch/internal/delta_source.h"
#include "patch/internal/feed.h"
#include "patch/internal/update_run.h"

namespace et::patch {
namespace {

// Tries a chunk up to Limits.ChunkAttempts times, pausing `attempt` times Limits.RetryPause
// before each new attempt (1 s before the second, 2 s before the third by default).
Status fetchChunk(const Updater& u, const Context& ctx, const PendingChunk& p, FileSet& files) {
  Error last;
  for (int k = 0; k < u.Limits.ChunkAttempts; ++k) {
    if (k > 0 && ctx.WaitFor(k * u.Limits.RetryPause)) return Fail(ctx.Err());
    auto body = get(u, ctx, ChunkKey(p.chunk.Hash), p.chunk.Stored + 4096);
    Result<std::vector<uint8_t>> data = body ? DecodeChunk(*body, p.chunk) : Fail(body.error());
    if (data) {
      for (const ChunkDest& d : p.dests)
        if (auto s = files.writeAt(d.file, *data, d.off); !s) return s;
      return {};
    }
    if (ctx.Done()) return Fail(ctx.Err());
    last = data.error();
  }
  return Fail(last);
}

}  // namespace

Status download(UpdateRun& run) {
  for (const auto& p : run.downloads) run.downloadTotal += p->fetchBytes();
  run.progress.stage(kStageDownload, run.downloadTotal);

  Context child = run.ctx.Child();
  const int workers = run.u.Workers < 1 ? kDefaultWorkers : run.u.Workers;
  Error first;
  std::once_flag firstOnce;
  {
    // One chunk waits for the next free worker: the chunks in flight stay about one per worker.
    WorkQueue<std::shared_ptr<PendingChunk>> queue(1, child);
    std::vector<std::jthread> pool;
    for (int i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        while (auto p = queue.Pop()) {
          // A chunk planned as a delta is fetched whole only when its delta cannot serve.
          Result<bool> rebuilt = (*p)->delta ? fetchDelta(run, child, **p) : Result<bool>(false);
          Status s = !rebuilt ? Fail(rebuilt.error()) : *rebuilt ? Status() : fetchChunk(run.u, child, **p, run.files);
          if (!s) {
            std::call_once(firstOnce, [&] {
              first = s.error();
              child.Cancel();
            });
            return;
          }
          run.progress.add(*rebuilt ? (*p)->delta->entry.size : (*p)->chunk.Stored);
        }
      });
    }
    for (const auto& p : run.downloads)
      if (!queue.Push(p)) break;
    queue.Close();
    pool.clear();  // joins every worker
  }
  Error result = first ? first : child.Err();
  child.Cancel();
  if (result) return Fail(result);
  finishDeltas(run);
  // One record per missing chunk, with its destinations: not needed to install.
  std::vector<std::shared_ptr<PendingChunk>>().swap(run.downloads);
  return {};
}

}  // namespace et::patch
