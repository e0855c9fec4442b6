// Update, second phase: rebuild every file of the rebuild list in the staging area from chunks
// already in place or found in local files; what cannot be found is collected for download.
#include <unordered_map>

#include "release/hash.h"
#include "patch/cores.h"
#include "patch/state_folder.h"
#include "patch/update_run.h"

namespace et {

namespace {

// The staging area belongs to the update alone: whatever stands where a staging file or one of
// its folders must go (a staging file of an older release where a folder is now needed, a
// folder where a file is, a link) is cleared away. Nothing outside the staging area is touched.
Status clearStagingWay(const Folder& game, const std::string& rel) {
  for (size_t k = rel.find('/'); k != std::string::npos; k = rel.find('/', k + 1)) {
    std::string up = rel.substr(0, k);
    auto t = game.Type(up);
    if (!t) return Fail(t.error());
    if (*t == EntryType::Missing) return {};
    if (*t == EntryType::Folder) continue;
    // The state folder itself is made a folder when the update takes its lock; anything else
    // on the way lies inside the staging area.
    if (up.size() <= kStateFolder.size()) continue;
    return game.RemoveAll(up);
  }
  auto t = game.Type(rel);
  if (!t) return Fail(t.error());
  if (*t == EntryType::Folder || *t == EntryType::Link || *t == EntryType::Other) return game.RemoveAll(rel);
  return {};
}

// Every file of the previous manifest (the new one, when it is the same release), then every
// accepted file of the new one; the first place found for a hash wins.
using sourceIndex = std::unordered_map<Digest, chunkSource, DigestHash>;

sourceIndex buildSourceIndex(const updateRun& run) {
  sourceIndex index;
  auto indexFile = [&](const File& g) {
    auto info = run.game.Lstat(g.Path);
    if (!info || info->size != g.Size) return;
    int64_t off = 0;
    for (const Chunk& c : g.Chunks) {
      index.try_emplace(c.Hash, chunkSource{&g.Path, off});
      off += c.Size;
    }
  };
  if (run.previousIsNew) {
    for (const File& g : run.manifest.Files) indexFile(g);
    return index;
  }
  for (const File& g : run.previous.Files) indexFile(g);
  for (const File& g : run.manifest.Files)
    if (run.newFiles.contains(g.Path)) indexFile(g);
  return index;
}

// What became of one chunk of a rebuilt file.
enum class placement : uint8_t { notReached, inPlace, copied, missing };

// A run of chunks of one rebuilt file, small enough that both cores get a share of a large file.
struct piece {
  size_t file = 0;  // in the list of created staging files
  size_t first = 0, end = 0;
  int64_t off = 0;  // of chunk `first`
};

constexpr int64_t kPieceBytes = 8 << 20;

}  // namespace

// Each chunk's test, copy or miss touches only its own staging region and reads only local
// files that nothing writes during the phase, so the chunks are placed on every core; the
// results are then gathered in rebuild order, which gives the pending map, the download order
// and the reused count exactly as one thread walking the list would.
Status assemble(updateRun& run) {
  auto index = buildSourceIndex(run);
  run.assemblyTotal = 0;
  for (const File* f : run.rebuild) run.assemblyTotal += f->Size;
  run.rep->stage(kStageCheck, run.assemblyTotal);

  // Staging files in rebuild order; a failure ends the phase after the files before it.
  std::vector<size_t> staged;
  std::vector<bool> resume;
  Error createFailed;
  for (const File* f : run.rebuild) {
    std::string sp = stagingRel(f->Path);
    if (auto s = clearStagingWay(run.game, sp); !s) {
      createFailed = s.error();
      break;
    }
    auto existing = run.game.Lstat(sp);
    resume.push_back(existing && existing->regular && existing->size == f->Size);
    auto out = run.files.create(sp, f->Size);
    if (!out) {
      createFailed = out.error();
      break;
    }
    staged.push_back(*out);
  }

  std::vector<piece> pieces;
  std::vector<std::vector<placement>> placed(staged.size());
  for (size_t i = 0; i < staged.size(); ++i) {
    const auto& chunks = run.rebuild[i]->Chunks;
    placed[i].assign(chunks.size(), placement::notReached);
    piece p{i, 0, 0, 0};
    int64_t bytes = 0;
    for (size_t j = 0; j < chunks.size(); ++j) {
      bytes += chunks[j].Size;
      p.end = j + 1;
      if (bytes >= kPieceBytes || p.end == chunks.size()) {
        pieces.push_back(p);
        p = piece{i, p.end, p.end, p.off + bytes};
        bytes = 0;
      }
    }
  }

  forEachOnCores(pieces.size(), [&](size_t k) {
    const piece& p = pieces[k];
    const File& f = *run.rebuild[p.file];
    const size_t out = staged[p.file];
    std::shared_ptr<OsFile> outFile;
    if (resume[p.file]) {
      auto h = run.files.staging(out);
      if (h) outFile = *h;
    }
    int64_t off = p.off;
    for (size_t j = p.first; j < p.end; ++j) {
      if (run.ctx.Done()) return;
      const Chunk& c = f.Chunks[j];
      placement what = placement::missing;
      if (outFile && regionMatches(*outFile, off, c)) {
        what = placement::inPlace;
      } else if (auto src = index.find(c.Hash); src != index.end()) {
        if (run.files.copyChunk(*src->second.path, src->second.off, out, off, c)) what = placement::copied;
      }
      placed[p.file][j] = what;
      run.rep->add(c.Size);
      off += c.Size;
    }
  });

  std::unordered_map<Digest, pending*, DigestHash> missing;
  for (size_t i = 0; i < staged.size(); ++i) {
    const File& f = *run.rebuild[i];
    int64_t off = 0;
    for (size_t j = 0; j < f.Chunks.size(); ++j) {
      const Chunk& c = f.Chunks[j];
      if (placed[i][j] == placement::copied) run.reused += c.Size;
      if (placed[i][j] == placement::missing) {
        auto& p = missing[c.Hash];
        if (!p) {
          run.downloads.push_back(std::make_shared<pending>(pending{c, {}}));
          p = run.downloads.back().get();
        }
        p->dests.push_back(chunkDest{staged[i], off});
      }
      off += c.Size;
    }
  }
  if (run.ctx.Done()) return Fail(run.ctx.Err());
  if (createFailed) return Fail(createFailed);
  return {};
}

}  // namespace et
