// Update, second phase: rebuild every file of the rebuild list in the staging area from chunks
// already in place or found in local files; what cannot be found is collected for download.
#include "release/hash.h"
#include "patch/state_folder.h"
#include "patch/update_run.h"

namespace et {

namespace {

// Every file of the previous manifest, then every accepted file of the new one; the first place
// found for a hash wins.
std::map<std::string, chunkSource> buildSourceIndex(const updateRun& run) {
  std::map<std::string, chunkSource> index;
  auto indexFile = [&](const File& g) {
    std::string p = localPath(run.u, g.Path);
    auto info = Stat(p);
    if (!info || info->size != g.Size) return;
    int64_t off = 0;
    for (const Chunk& c : g.Chunks) {
      index.try_emplace(c.Hash, chunkSource{p, off});
      off += c.Size;
    }
  };
  for (const File& g : run.previous.Files) indexFile(g);
  for (const File& g : run.manifest.Files)
    if (run.newFiles.contains(g.Path)) indexFile(g);
  return index;
}

}  // namespace

Status assemble(updateRun& run) {
  auto index = buildSourceIndex(run);
  run.assemblyTotal = 0;
  for (const File* f : run.rebuild) run.assemblyTotal += f->Size;
  run.rep->stage(kStageCheck, run.assemblyTotal);

  for (const File* f : run.rebuild) {
    std::string sp = stagingPath(run.u, f->Path);
    auto existing = Stat(sp);
    bool resume = existing && existing->size == f->Size;
    auto out = run.files.create(sp, f->Size);
    if (!out) return Fail(out.error());
    std::shared_ptr<OsFile> outFile;
    if (resume) {
      auto h = run.files.staging(*out);
      if (!h) return Fail(h.error());
      outFile = *h;
    }
    int64_t off = 0;
    for (const Chunk& c : f->Chunks) {
      bool placed = resume && regionMatches(*outFile, off, c);
      if (!placed) {
        bool copied = false;
        if (auto src = index.find(c.Hash); src != index.end()) {
          copied = static_cast<bool>(run.files.copyChunk(src->second.path, src->second.off, *out, off, c));
          if (copied) run.reused += c.Size;
        }
        if (!copied) {
          auto& p = run.pendingMap[c.Hash];
          if (!p) {
            p = std::make_shared<pending>(pending{c, {}});
            run.downloadOrder.push_back(c.Hash);
          }
          p->dests.push_back(chunkDest{*out, off});
        }
      }
      run.rep->add(c.Size);
      if (run.ctx.Done()) return Fail(run.ctx.Err());
      off += c.Size;
    }
  }
  return {};
}

}  // namespace et
