// Update, after the download: a rebuilt file whose whole hash came out wrong may hold a chunk
// placed without its own check: copied from a local file whose record lied (changed under the
// same size and time), or fetched whole and well formed but not the chunk. Every chunk of such a
// file is checked as the staging file holds it, the wrong ones are fetched again, checked on
// arrival this time, and the install then reads the file whole. A file whose chunks are all right
// stays wrong, and the install refuses it as before.
#include <unordered_set>

#include "patch/internal/update_run.h"

namespace et::patch {

Status recheck(UpdateRun& run) {
  if (!run.hashes) return {};
  std::vector<std::shared_ptr<PendingChunk>> again;
  std::unordered_map<Digest, PendingChunk*, DigestHash> byHash;
  std::vector<uint8_t> buf;
  // The chunks fetched whole, looked up only when a wrong chunk is found.
  std::unordered_set<Digest, DigestHash> fetched;
  auto wasFetched = [&](const Digest& h) {
    if (fetched.empty())
      for (const auto& p : run.downloads) fetched.insert(p->chunk.Hash);
    return fetched.contains(h);
  };
  for (size_t i = 0; i < run.rebuild.size(); ++i) {
    if (run.hashes->verdict(i) != OrderedHashes::Verdict::Wrong) continue;
    auto staged = run.files.staging(i);
    if (!staged) return Fail(staged.error());
    const File& f = *run.rebuild[i];
    std::vector<ChunkDest> wrong;
    int64_t off = 0;
    for (size_t j = 0; j < f.Chunks.size(); off += f.Chunks[j].Size, ++j) {
      if (run.ctx.Done()) return Fail(run.ctx.Err());
      if (!readChecked(**staged, off, f.Chunks[j], buf)) wrong.push_back(ChunkDest{i, off, j});
    }
    if (wrong.empty()) continue;
    run.hashes->forget(i);
    for (const ChunkDest& d : wrong) {
      const Chunk& c = f.Chunks[d.chunk];
      if (!wasFetched(c.Hash)) run.report.Reused -= c.Size;  // counted as copied, but the copy was not the chunk
      auto& p = byHash[c.Hash];
      if (!p) {
        again.push_back(std::make_shared<PendingChunk>(PendingChunk{c, {}, {}, true}));
        p = again.back().get();
        run.downloadTotal += c.Stored;
      }
      p->dests.push_back(d);
    }
  }
  std::vector<std::shared_ptr<PendingChunk>>().swap(run.downloads);
  if (again.empty()) return {};
  auto pool = startFetching(run, again);
  pool->reportTo();
  return pool->finish();
}

}  // namespace et::patch
