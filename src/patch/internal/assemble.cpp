// Update, assembly step: rebuild every file of the rebuild list in the staging area from chunks
// already in place or found in local files; what cannot be found is collected for download.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "release/hash.h"
#include "patch/internal/cores.h"
#include "patch/internal/delta_source.h"
#include "patch/internal/state_folder.h"
#include "patch/internal/update_run.h"

namespace et::patch {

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
    if (up.size() <= StateFolder::kName.size()) continue;
    return game.RemoveAll(up);
  }
  auto t = game.Type(rel);
  if (!t) return Fail(t.error());
  if (*t == EntryType::Folder || *t == EntryType::Link || *t == EntryType::Other) return game.RemoveAll(rel);
  return {};
}

// Every file of the previous manifest (the new one, when it is the same release), then every
// accepted file of the new one; the first place found for a hash wins.
using SourceIndex = std::unordered_map<Digest, ChunkSource, DigestHash>;

SourceIndex buildSourceIndex(const UpdateRun& run) {
  SourceIndex index;
  auto indexFile = [&](const File& g) {
    auto info = run.game.Lstat(g.Path);
    if (!info || info->size != g.Size) return;
    int64_t off = 0;
    for (const Chunk& c : g.Chunks) {
      index.try_emplace(c.Hash, ChunkSource{&g.Path, off});
      off += c.Size;
    }
  };
  if (run.installed.kind == InstalledKind::ThisRelease) {
    for (const File& g : run.manifest.Files) indexFile(g);
    return index;
  }
  for (const File& g : run.installed.manifest.Files) indexFile(g);
  for (const File& g : run.manifest.Files)
    if (run.newFiles.contains(g.Path)) indexFile(g);
  return index;
}

// What became of one chunk of a rebuilt file.
enum class Placement : uint8_t { NotReached, InPlace, Copied, Missing };

// A run of chunks of one rebuilt file, small enough that both cores get a share of a large file.
struct Piece {
  size_t file = 0;  // in the list of created staging files
  size_t first = 0, end = 0;
  int64_t off = 0;  // of chunk `first`
};

constexpr int64_t kPieceBytes = 8 << 20;

}  // namespace

// First every chunk no local file holds is settled: found in place in a staging file an earlier
// run left, or listed for download, and the download workers start on that list at once. Then
// the chunks local files hold are placed on every core while the download runs: each one's test,
// copy or failure touches only its own staging region and reads only local files that nothing
// writes during the update. The results are gathered in rebuild order, which gives the reused
// count and the places whose copy failed exactly as one thread walking the list would.
Status assemble(UpdateRun& run) {
  auto index = buildSourceIndex(run);
  run.assemblyTotal = 0;
  for (const File* f : run.rebuild) run.assemblyTotal += f->Size;
  run.progress.stage(kStageCheck, run.assemblyTotal);

  // Staging files in rebuild order, numbered as the rebuild list; a failure ends the step after
  // the files before it.
  std::vector<bool> resume;
  Error createFailed;
  size_t staged = 0;
  for (const File* f : run.rebuild) {
    std::string sp = StateFolder::StagingRel(f->Path);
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
    ++staged;
  }
  run.hashes = std::make_unique<OrderedHashes>(run.rebuild, run.files);

  // What no local file holds.
  std::vector<std::vector<Placement>> placed(staged);
  std::unordered_map<Digest, PendingChunk*, DigestHash> missing;
  std::unordered_map<Digest, ChunkDest, DigestHash> inPlace;  // found in staging alone: bases for deltas
  for (size_t i = 0; i < staged; ++i) {
    const auto& chunks = run.rebuild[i]->Chunks;
    placed[i].assign(chunks.size(), Placement::NotReached);
    int64_t off = 0;
    for (size_t j = 0; j < chunks.size(); off += chunks[j].Size, ++j) {
      const Chunk& c = chunks[j];
      if (index.contains(c.Hash)) continue;
      if (run.ctx.Done()) return Fail(run.ctx.Err());
      if (resume[i]) {
        auto h = run.files.staging(i);
        if (auto data = h ? readChecked(**h, off, c) : Fail(h.error())) {
          notePlaced(run, ChunkDest{i, off, j}, *data);
          placed[i][j] = Placement::InPlace;
          inPlace.try_emplace(c.Hash, ChunkDest{i, off, j});
          run.progress.add(c.Size);
          continue;
        }
      }
      placed[i][j] = Placement::Missing;
      auto& p = missing[c.Hash];
      if (!p) {
        run.downloads.push_back(std::make_shared<PendingChunk>(PendingChunk{c, {}, {}}));
        p = run.downloads.back().get();
      }
      p->dests.push_back(ChunkDest{i, off, j});
      run.progress.add(c.Size);
    }
  }
  // Bases of deltas are read from local files, which nothing writes during the update, or from
  // staging regions settled above, which nothing writes again.
  auto planned = planDeltas(run, [&](const Digest& h) -> std::optional<BaseAt> {
    if (auto it = index.find(h); it != index.end()) return BaseAt{it->second.path, 0, it->second.off};
    if (auto it = inPlace.find(h); it != inPlace.end()) return BaseAt{nullptr, it->second.file, it->second.off};
    return std::nullopt;
  });
  if (!planned) return planned;
  if (!run.downloads.empty() && !run.ctx.Done()) run.fetching = startFetching(run, run.downloads);

  std::vector<Piece> pieces;
  for (size_t i = 0; i < staged; ++i) {
    const auto& chunks = run.rebuild[i]->Chunks;
    Piece p{i, 0, 0, 0};
    int64_t bytes = 0;
    for (size_t j = 0; j < chunks.size(); ++j) {
      bytes += chunks[j].Size;
      p.end = j + 1;
      if (bytes >= kPieceBytes || p.end == chunks.size()) {
        pieces.push_back(p);
        p = Piece{i, p.end, p.end, p.off + bytes};
        bytes = 0;
      }
    }
  }

  std::atomic<bool> writeFailed = false;
  Error writeError;
  std::once_flag writeOnce;
  forEachOnCores(pieces.size(), [&](size_t k) {
    const Piece& p = pieces[k];
    const File& f = *run.rebuild[p.file];
    std::shared_ptr<OsFile> outFile;
    if (resume[p.file]) {
      auto h = run.files.staging(p.file);
      if (h) outFile = *h;
    }
    int64_t off = p.off;
    for (size_t j = p.first; j < p.end; off += f.Chunks[j].Size, ++j) {
      if (placed[p.file][j] != Placement::NotReached) continue;
      if (run.ctx.Done() || writeFailed) return;
      const Chunk& c = f.Chunks[j];
      Placement what = Placement::Missing;
      if (auto data = outFile ? readChecked(*outFile, off, c) : Fail(Error())) {
        notePlaced(run, ChunkDest{p.file, off, j}, *data);
        what = Placement::InPlace;
      } else if (auto src = index.find(c.Hash); src != index.end()) {
        if (auto copy = run.files.readChunk(*src->second.path, src->second.off, c)) {
          if (auto s = placeChunk(run, ChunkDest{p.file, off, j}, *copy); !s) {
            std::call_once(writeOnce, [&] { writeError = s.error(); });
            writeFailed = true;
            return;
          }
          what = Placement::Copied;
        }
      }
      placed[p.file][j] = what;
      run.progress.add(c.Size);
    }
  });
  if (run.ctx.Done()) return Fail(run.ctx.Err());
  if (writeFailed) return Fail(writeError);

  // Places whose local copy failed are fetched after the rest (no chunk fetched already has
  // their hash: those are the chunks no local file lists).
  std::unordered_map<Digest, PendingChunk*, DigestHash> late;
  for (size_t i = 0; i < staged; ++i) {
    const File& f = *run.rebuild[i];
    int64_t off = 0;
    for (size_t j = 0; j < f.Chunks.size(); off += f.Chunks[j].Size, ++j) {
      const Chunk& c = f.Chunks[j];
      if (placed[i][j] == Placement::Copied) run.report.Reused += c.Size;
      if (placed[i][j] != Placement::Missing || !index.contains(c.Hash)) continue;
      const ChunkDest to{i, off, j};
      auto& p = late[c.Hash];
      if (!p) {
        run.lateDownloads.push_back(std::make_shared<PendingChunk>(PendingChunk{c, {}, {}}));
        p = run.lateDownloads.back().get();
      }
      p->dests.push_back(to);
    }
  }
  if (createFailed) return Fail(createFailed);
  return {};
}

}  // namespace et::patch
