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
// accepted file of the new one; the first place found for a hash wins. Last come files of
// another length than listed (cut short, or written past their end): their chunks that lie
// within that length, checked when read, serve where no other place holds the chunk, so that a
// repair fetches only what such a file lost.
using SourceIndex = std::unordered_map<Digest, ChunkSource, DigestHash>;

SourceIndex buildSourceIndex(const UpdateRun& run) {
  SourceIndex index;
  // Whether the check found, or the installed state vouches, that the file at g's path holds g.
  auto vouchedFor = [&](const File& g) {
    if (auto it = run.NewFiles.find(g.Path); it != run.NewFiles.end()) return it->second.SHA256 == g.SHA256;
    if (auto it = run.HeldBefore.find(g.Path); it != run.HeldBefore.end()) return it->second == g.SHA256;
    return false;
  };
  std::vector<std::pair<const File*, int64_t>> resized;
  auto indexChunks = [&](const File& g, int64_t length, bool vouched) {
    int64_t off = 0;
    for (const Chunk& c : g.Chunks) {
      if (off + c.Size > length) return;
      index.try_emplace(c.Hash, ChunkSource{&g.Path, off, vouched, c.Size});
      off += c.Size;
    }
  };
  auto indexFile = [&](const File& g) {
    // A file the check accepted was just seen: its length is in its record.
    if (auto it = run.NewFiles.find(g.Path); it != run.NewFiles.end() && it->second.Size == g.Size) {
      indexChunks(g, g.Size, it->second.SHA256 == g.SHA256);
      return;
    }
    auto info = run.Game.Lstat(g.Path);
    if (!info || !info->Regular) return;
    if (info->Size != g.Size) {
      resized.emplace_back(&g, info->Size);
      return;
    }
    indexChunks(g, g.Size, vouchedFor(g));
  };
  if (run.Installed.Kind == InstalledKind::ThisRelease) {
    for (const File& g : run.Manifest.Files) indexFile(g);
  } else {
    for (const File& g : run.Installed.Manifest.Files) indexFile(g);
    for (const File& g : run.Manifest.Files)
      if (run.NewFiles.contains(g.Path)) indexFile(g);
  }
  for (auto [g, length] : resized) indexChunks(*g, length, false);
  return index;
}

// What became of one chunk of a rebuilt file.
enum class Placement : uint8_t { NotReached, InPlace, Copied, Missing };

}  // namespace

// First every chunk no local file holds is settled: found in place in a staging file an earlier
// run left, or listed for download, and the download workers start on that list at once. Then
// the chunks local files hold are placed on every core while the download runs: each one's test,
// copy or failure touches only its own staging region and reads only local files that nothing
// writes during the update. The results are gathered in rebuild order, which gives the reused
// count and the places whose copy failed exactly as one thread walking the list would.
Status assemble(UpdateRun& run) {
  if (run.Rebuild.empty()) {
    run.Hashes = std::make_unique<OrderedHashes>(run.Rebuild, run.Files);
    run.Progress.stage(Stage::Check, 0);
    return {};
  }
  auto index = buildSourceIndex(run);
  run.AssemblyTotal = 0;
  for (const File* f : run.Rebuild) run.AssemblyTotal += f->Size;
  run.Progress.stage(Stage::Check, run.AssemblyTotal);

  // Staging files in rebuild order, numbered as the rebuild list; a failure ends the step after
  // the files before it.
  std::vector<bool> resume;
  Error createFailed;
  size_t staged = 0;
  for (const File* f : run.Rebuild) {
    std::string sp = StateFolder::StagingRel(f->Path);
    if (auto s = clearStagingWay(run.Game, sp); !s) {
      createFailed = s.error();
      break;
    }
    auto existing = run.Game.Lstat(sp);
    resume.push_back(existing && existing->Regular && existing->Size == f->Size);
    auto out = run.Files.create(sp, f->Size);
    if (!out) {
      createFailed = out.error();
      break;
    }
    ++staged;
  }
  run.Hashes = std::make_unique<OrderedHashes>(run.Rebuild, run.Files);

  // What no local file holds.
  std::vector<std::vector<Placement>> placed(staged);
  std::unordered_map<Digest, PendingChunk*, DigestHash> missing;
  std::unordered_map<Digest, ChunkDest, DigestHash> inPlace;  // found in staging alone: bases for deltas
  for (size_t i = 0; i < staged; ++i) {
    const auto& chunks = run.Rebuild[i]->Chunks;
    placed[i].assign(chunks.size(), Placement::NotReached);
    int64_t off = 0;
    for (size_t j = 0; j < chunks.size(); off += chunks[j].Size, ++j) {
      const Chunk& c = chunks[j];
      if (index.contains(c.Hash)) continue;
      if (run.Ctx.Done()) return Fail(run.Ctx.Err());
      if (resume[i]) {
        auto h = run.Files.staging(i);
        if (auto data = h ? readChecked(**h, off, c) : Fail(h.error())) {
          notePlaced(run, ChunkDest{i, off, j}, *data);
          placed[i][j] = Placement::InPlace;
          inPlace.try_emplace(c.Hash, ChunkDest{i, off, j});
          run.Progress.add(c.Size);
          continue;
        }
      }
      placed[i][j] = Placement::Missing;
      auto& p = missing[c.Hash];
      if (!p) {
        run.Downloads.push_back(std::make_shared<PendingChunk>(PendingChunk{c, {}, {}}));
        p = run.Downloads.back().get();
      }
      p->Dests.push_back(ChunkDest{i, off, j});
      run.Progress.add(c.Size);
    }
  }
  // Bases of deltas are read from local files, which nothing writes during the update, or from
  // staging regions settled above, which nothing writes again.
  auto planned = planDeltas(run, [&](const Digest& h) -> std::optional<BaseAt> {
    if (auto it = index.find(h); it != index.end()) return BaseAt{it->second.Path, 0, it->second.Off, it->second.Size};
    if (auto it = inPlace.find(h); it != inPlace.end()) {
      const ChunkDest& d = it->second;
      return BaseAt{nullptr, d.File, d.Off, run.Rebuild[d.File]->Chunks[d.Chunk].Size};
    }
    return std::nullopt;
  });
  if (!planned) return planned;
  if (!run.Downloads.empty() && !run.Ctx.Done()) run.Fetching = startFetching(run, run.Downloads);

  // One thread walks each file from its start, so that every chunk reaches the file's hash in
  // its turn, straight from the buffer just written; the largest files go first, so that both
  // cores stay busy to the end.
  const std::vector<size_t> order = largestFirst(staged, [&](size_t i) { return run.Rebuild[i]->Size; });
  std::atomic<bool> writeFailed = false;
  Error writeError;
  std::once_flag writeOnce;
  forEachOnCores(order.size(), [&](size_t k) {
    const size_t i = order[k];
    const File& f = *run.Rebuild[i];
    std::shared_ptr<OsFile> outFile;
    if (resume[i]) {
      auto h = run.Files.staging(i);
      if (h) outFile = *h;
    }
    std::vector<uint8_t> buf;  // one for the whole file, not one per chunk
    int64_t off = 0;
    for (size_t j = 0; j < f.Chunks.size(); off += f.Chunks[j].Size, ++j) {
      if (placed[i][j] != Placement::NotReached) continue;
      if (run.Ctx.Done() || writeFailed) return;
      const Chunk& c = f.Chunks[j];
      Placement what = Placement::Missing;
      if (outFile && readChecked(*outFile, off, c, buf)) {
        notePlaced(run, ChunkDest{i, off, j}, buf);
        what = Placement::InPlace;
      } else if (auto src = index.find(c.Hash); src != index.end()) {
        const ChunkSource& from = src->second;
        if (run.Files.readChunk(*from.Path, from.Off, c, buf, !from.Vouched)) {
          // Copied unchecked, a chunk that is a whole file must still be hashed as the file.
          if (auto s = placeChunk(run, ChunkDest{i, off, j}, buf, !from.Vouched); !s) {
            std::call_once(writeOnce, [&] { writeError = s.error(); });
            writeFailed = true;
            return;
          }
          what = Placement::Copied;
        }
      }
      placed[i][j] = what;
      run.Progress.add(c.Size);
    }
  });
  if (run.Ctx.Done()) return Fail(run.Ctx.Err());
  if (writeFailed) return Fail(writeError);

  // Places whose local copy failed are fetched after the rest (no chunk fetched already has
  // their hash: those are the chunks no local file lists).
  std::unordered_map<Digest, PendingChunk*, DigestHash> late;
  for (size_t i = 0; i < staged; ++i) {
    const File& f = *run.Rebuild[i];
    int64_t off = 0;
    for (size_t j = 0; j < f.Chunks.size(); off += f.Chunks[j].Size, ++j) {
      const Chunk& c = f.Chunks[j];
      if (placed[i][j] == Placement::Copied) run.Report.Reused += c.Size;
      if (placed[i][j] != Placement::Missing || !index.contains(c.Hash)) continue;
      const ChunkDest to{i, off, j};
      auto& p = late[c.Hash];
      if (!p) {
        run.LateDownloads.push_back(std::make_shared<PendingChunk>(PendingChunk{c, {}, {}}));
        p = run.LateDownloads.back().get();
      }
      p->Dests.push_back(to);
    }
  }
  if (createFailed) return Fail(createFailed);
  return {};
}

}  // namespace et::patch
