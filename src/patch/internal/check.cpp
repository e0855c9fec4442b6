// Update, first steps: take the game folder, read what is installed (manifest_fetch.cpp fetches
// the manifest), then sort every file of it into "right" (the new file map) and "to rebuild" (the
// rebuild list).
#include "base/files/paths.h"
#include "release/hash.h"
#include "patch/internal/cores.h"
#include "patch/internal/feed.h"
#include "patch/internal/update_run.h"

namespace et::patch {
namespace {

// Reads this size stay in the processor's cache between the copy and the hash.
constexpr size_t kReadBuffer = 256 << 10;

}  // namespace

std::vector<Result<Digest>> hashAll(const Context& ctx, const Folder& dir, size_t count,
                                    const std::function<const std::string&(size_t)>& pathOf,
                                    const std::function<int64_t(size_t)>& sizeOf, ProgressReporter& rep) {
  std::vector<Result<Digest>> out(count, Fail(Error()));
  auto onRead = [&rep](int64_t n) { rep.add(n); };
  const std::vector<size_t> order = largestFirst(count, sizeOf);
  forEachOnCores(count, [&](size_t k) {
    const size_t i = order[k];
    if (ctx.Done())
      out[i] = Fail(ctx.Err());
    else
      out[i] = hashFile(ctx, dir, pathOf(i), onRead);
  });
  return out;
}

Result<Digest> hashFile(const Context& ctx, const Folder& dir, const std::string& rel,
                        const std::function<void(int64_t)>& onRead) {
  auto f = dir.OpenFile(rel, OsFile::Mode::Read);
  if (!f) return Fail(f.error());
  Hasher h;
  // One buffer per thread for every file it hashes: a new one for each file costs an allocation,
  // clearing it and a fault per page, more than the hashing itself for a file of a few KiB.
  thread_local std::vector<uint8_t> buf;
  buf.resize(kReadBuffer);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(n.error());
    h.Update(std::span(buf.data(), *n));
    onRead(static_cast<int64_t>(*n));
    if (*n == 0) return h.FinishDigest();
    if (ctx.Done()) return Fail(ctx.Err());
  }
}

// Before anything else: a second patcher on the same folder stops here, having changed nothing.
Status lockFolder(UpdateRun& run) {
  if (auto s = MkdirAll(run.U.Dir, *run.U.Files); !s) return s;
  auto game = Folder::Open(run.U.Dir, *run.U.Files);
  if (!game) return Fail(game.error());
  run.Game = std::move(*game);
  auto lock = run.state().Lock();
  if (!lock) {
    if (lock.error().HasKind(ErrorKind::InUse))
      return Fail(Error::Wrap(fmt::format("{} ({})", ErrFolderBusy.message(), run.U.Dir), ErrFolderBusy));
    return Fail(lock.error());
  }
  run.Lock = std::move(*lock);
  return {};
}

// Read before the new manifest is fetched, so that the installed manifest's text, let go once
// decoded, never sits in memory beside the new one's text and records: with a large game that
// would double the peak. Reading changes nothing on disk.
Status readInstalled(UpdateRun& run) {
  run.Installed = run.state().ReadInstalled(run.Channel.Manifest.SHA256);
  return {};
}

// Files that are missing, not regular or of the wrong size are rebuilt without being read;
// files whose record matches are trusted, to hold this release's content or the one the record
// names; the rest are hashed.
Status check(UpdateRun& run) {
  static const FileMap kNoFiles;
  const FileMap& recorded = run.Installed.State.Files ? *run.Installed.State.Files : kNoFiles;
  const bool trust = run.trustsRecords();
  std::vector<const File*> hashList;
  int64_t hashTotal = 0;
  for (const File& f : run.Manifest.Files) {
    // Not followed: a link where a release file belongs is rebuilt, then replaced by the file.
    auto info = run.Game.Lstat(f.Path);
    if (!info || !info->Regular || info->Size != f.Size) {
      run.Rebuild.push_back(&f);
      continue;
    }
    FileState r;
    bool recordHolds = false;  // the file is as the installed state recorded it
    if (auto it = recorded.find(f.Path); it != recorded.end()) {
      r = it->second;
      recordHolds = trust && r.SHA256 && r.Size == info->Size && r.ModTime == info->MtimeNs;
    }
    if (recordHolds && r.SHA256 == f.SHA256) {
      run.NewFiles[f.Path] = r;
    } else if (recordHolds) {
      // The same trust the other way: it holds the installed release's content, not this
      // one's, so hashing it would only confirm that. The assembly still reuses its chunks.
      run.Rebuild.push_back(&f);
      run.HeldBefore.emplace(f.Path, *r.SHA256);
    } else {
      hashList.push_back(&f);
      hashTotal += f.Size;
    }
  }

  // Hash the suspects.
  run.Progress.stage(Stage::Check, hashTotal);
  auto hashes = hashAll(
      run.Ctx, run.Game, hashList.size(), [&](size_t i) -> const std::string& { return hashList[i]->Path; },
      [&](size_t i) { return hashList[i]->Size; }, run.Progress);
  for (size_t i = 0; i < hashList.size(); ++i) {
    const File& f = *hashList[i];
    if (!hashes[i]) {
      if (run.Ctx.Done()) return Fail(run.Ctx.Err());
      run.Rebuild.push_back(&f);
      continue;
    }
    if (*hashes[i] != f.SHA256) {
      run.Rebuild.push_back(&f);
      continue;
    }
    auto info = run.Game.Lstat(f.Path);
    if (!info || !info->Regular) {
      run.Rebuild.push_back(&f);
      continue;
    }
    run.NewFiles[f.Path] = FileState{info->Size, info->MtimeNs, *hashes[i]};
  }

  // The installed records served the sorting alone; with many files they are tens of MB.
  run.Installed.State.Files.reset();
  return {};
}

}  // namespace et::patch
