// Update, first phase: fetch and verify the manifest, then sort every file of it into "right"
// (the new file map) and "to rebuild" (the rebuild list).
#include "base/fs.h"
#include "base/system.h"
#include "release/hash.h"
#include "patch/cores.h"
#include "patch/feed.h"
#include "patch/state_folder.h"
#include "patch/update_run.h"

namespace et {
namespace {

constexpr int64_t kManifestLimit = 256LL << 20;
constexpr size_t kReadBuffer = 1 << 20;

}  // namespace

std::vector<Result<Digest>> hashAll(const Context& ctx, const Folder& dir, size_t count,
                                    const std::function<const std::string&(size_t)>& pathOf, progress& rep) {
  std::vector<Result<Digest>> out(count, Fail(Error()));
  auto onRead = [&rep](int64_t n) { rep.add(n); };
  forEachOnCores(count, [&](size_t i) {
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
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(n.error());
    h.Update(std::span(buf.data(), *n));
    onRead(static_cast<int64_t>(*n));
    if (*n == 0) return h.FinishDigest();
    if (ctx.Done()) return Fail(ctx.Err());
  }
}

const Error ErrFolderBusy = Error::New("une autre mise à jour de ce dossier de jeu est en cours");

namespace {

// Fetches the manifest named by `hash` into the game folder's file `rel`, hashing it as it
// arrives; a body of another hash leaves nothing behind.
Status fetchManifest(const Updater& u, const Context& ctx, const Folder& game, const std::string& rel,
                     const std::string& hash) {
  Hasher h;
  return game.WriteAtomic(rel, [&](const OsFile& f) -> Status {
    auto st = getTo(u, ctx, ManifestKey(hash), kManifestLimit, [&](std::span<const uint8_t> piece) {
      h.Update(piece);
      return f.Write(piece);
    });
    if (!st) return st;
    if (h.Finish() != hash) return Fail(Error::New("manifeste altéré"));
    return {};
  });
}

// Opens the game folder (made when missing) and takes the update lock in its state folder. A
// link standing where the state folder belongs is removed, never followed.
Status lockGameFolder(updateRun& run) {
  if (auto s = MkdirAll(run.u.Dir); !s) return s;
  auto game = Folder::Open(run.u.Dir);
  if (!game) return Fail(game.error());
  run.game = std::move(*game);
  if (auto t = run.game.Type(kStateFolder); t && *t == EntryType::Link) (void)run.game.Remove(kStateFolder);
  if (auto s = run.game.MkdirAll(kStateFolder); !s) return s;
  auto lock = FileLock::Take(run.game, stateRel("lock"));
  if (!lock) {
    if (lock.error().HasKind(ErrorKind::InUse))
      return Fail(Error::Wrap(fmt::format("{} ({})", ErrFolderBusy.message(), run.u.Dir), ErrFolderBusy));
    return Fail(lock.error());
  }
  run.lock = std::move(*lock);
  return {};
}

}  // namespace

std::pair<Report, Error> Updater::Update(const Context& ctx, const et::Channel& channel, bool repair) const {
  updateRun run(*this, ctx, channel);
  // Before anything else: a second patcher on the same folder stops here, having changed nothing.
  if (auto s = lockGameFolder(run); !s) return {Report{}, s.error()};

  // Step 1: what is installed. Read before the new manifest is fetched, so that the installed
  // manifest's text, let go once decoded, never sits in memory beside the new one's text and
  // records: with a large game that would double the peak. Reading changes nothing on disk.
  Loaded loaded = load(*this, channel.Manifest.SHA256);
  run.installed = std::move(loaded.state);
  run.stateLoaded = loaded.ok;
  run.previous = std::move(loaded.manifest);
  run.previousIsNew = loaded.current;
  run.noFast = repair || !run.stateLoaded;

  // Step 2: the manifest, trusted by its hash alone. It goes straight into the state folder,
  // where it waits for the commit, and is decoded from there: a large manifest's text is then
  // never on the heap, beside its records or the installed manifest's.
  const std::string staged = stateRel(kNewManifest);
  if (auto s = fetchManifest(*this, ctx, run.game, staged, channel.Manifest.SHA256); !s) return {Report{}, s.error()};
  auto manifest = readManifest(run.game, staged);
  Status valid = manifest ? manifest->Validate() : Status(Fail(manifest.error()));
  if (!valid) {
    (void)run.game.Remove(staged);
    return {Report{}, valid.error()};
  }
  run.manifest = std::move(*manifest);
  run.rep = std::make_unique<progress>(OnProgress);

  // Step 3: classify. Files that are missing, not regular or of the wrong size are rebuilt
  // without being read; files whose record matches are trusted, to hold this release's content
  // or the one the record names; the rest are hashed.
  static const FileMap kNoFiles;
  const FileMap& recorded = run.installed.Files ? *run.installed.Files : kNoFiles;
  std::vector<const File*> hashList;
  int64_t hashTotal = 0;
  for (const File& f : run.manifest.Files) {
    // Not followed: a link where a release file belongs is rebuilt, then replaced by the file.
    auto info = run.game.Lstat(f.Path);
    if (!info || !info->regular || info->size != f.Size) {
      run.rebuild.push_back(&f);
      continue;
    }
    FileState r;
    bool recordHolds = false;  // the file is as the installed state recorded it
    if (auto it = recorded.find(f.Path); it != recorded.end()) {
      r = it->second;
      recordHolds = !run.noFast && r.SHA256 && r.Size == info->size && r.ModTime == info->mtime_ns;
    }
    if (recordHolds && r.SHA256 == f.SHA256) {
      run.newFiles[f.Path] = r;
    } else if (recordHolds) {
      // The same trust the other way: it holds the installed release's content, not this
      // one's, so hashing it would only confirm that. The assembly still reuses its chunks.
      run.rebuild.push_back(&f);
    } else {
      hashList.push_back(&f);
      hashTotal += f.Size;
    }
  }

  // Step 4: hash the suspects.
  run.rep->stage(kStageCheck, hashTotal);
  auto hashes = hashAll(ctx, run.game, hashList.size(), [&](size_t i) -> const std::string& { return hashList[i]->Path; },
                        *run.rep);
  for (size_t i = 0; i < hashList.size(); ++i) {
    const File& f = *hashList[i];
    if (!hashes[i]) {
      if (ctx.Done()) return {Report{}, ctx.Err()};
      run.rebuild.push_back(&f);
      continue;
    }
    if (*hashes[i] != f.SHA256) {
      run.rebuild.push_back(&f);
      continue;
    }
    auto info = run.game.Lstat(f.Path);
    if (!info || !info->regular) {
      run.rebuild.push_back(&f);
      continue;
    }
    run.newFiles[f.Path] = FileState{info->size, info->mtime_ns, *hashes[i]};
  }

  // The installed records served the classification alone; with many files they are tens of MB.
  run.installed.Files.reset();

  // Phases 2 to 4. Every way out closes the file set: its handles close with `run`.
  if (auto s = assemble(run); !s) return {run.report(), s.error()};
  for (const auto& p : run.downloads) run.downloadTotal += p->chunk.Stored;
  run.rep->stage(kStageDownload, run.downloadTotal);
  if (auto s = download(*this, ctx, run.downloads, *run.rep, run.files); !s)
    return {run.report(), s.error()};
  // One record per missing chunk, with its destinations: not needed to install.
  std::vector<std::shared_ptr<pending>>().swap(run.downloads);
  return install(run);
}

}  // namespace et
