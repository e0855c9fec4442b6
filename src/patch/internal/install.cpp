// Update, last step: verify every rebuilt file, clear what stands in the way of them, move them
// into place, remove files the new version no longer lists, and commit the new state.
#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"
#include "patch/internal/emptied_folders.h"
#include "patch/internal/state_folder.h"
#include "patch/internal/update_run.h"

namespace et::patch {

namespace {

// Files of the previous release that the new one no longer lists (compared in lower case, so a
// change of letter case alone keeps a file).
class StaleFiles {
 public:
  explicit StaleFiles(const UpdateRun& run) {
    if (run.Installed.Manifest.Files.empty()) return;  // a first installation: spare the set of every path
    // Most paths are lower case already: those are looked up as views of the manifest's own
    // text, and only the others are kept lowered, so that a game of many files does not hold
    // a second copy of every path.
    std::vector<std::string> lowered;
    std::vector<std::string_view> listed;
    listed.reserve(run.Manifest.Files.size());
    for (const File& f : run.Manifest.Files) {
      std::string low = ToLowerUnicode(f.Path);
      if (low != f.Path) lowered.push_back(std::move(low));
      else listed.push_back(f.Path);
    }
    for (const std::string& low : lowered) listed.push_back(low);
    std::ranges::sort(listed);
    for (const File& f : run.Installed.Manifest.Files)
      if (!std::ranges::binary_search(listed, std::string_view(ToLowerUnicode(f.Path)))) paths_.insert(f.Path);
  }
  bool contains(const std::string& p) const { return paths_.contains(p); }
  // Stale files at `folder` or below it.
  std::vector<std::string> below(const std::string& folder) const {
    std::vector<std::string> out;
    std::string prefix = folder + "/";
    for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->starts_with(prefix); ++it) out.push_back(*it);
    return out;
  }
  const std::set<std::string>& all() const { return paths_; }

 private:
  std::set<std::string> paths_;
};

// Removes the empty folders and the links below `rel` (deepest first), then `rel` itself if it
// is left empty. Files are never touched here: whatever file remains is not the release's.
void removeEmptyFolders(const Folder& game, const std::string& rel) {
  auto names = game.List(rel);
  if (!names) return;
  for (const auto& n : *names) {
    std::string child = rel + "/" + n;
    auto t = game.Type(child);
    if (!t) continue;
    if (*t == EntryType::Folder) removeEmptyFolders(game, child);
    if (*t == EntryType::Link) (void)game.Remove(child);
  }
  (void)game.Remove(rel);  // fails, harmlessly, when something is left
}

// Clears what stands where the rebuilt file `rel` must go: on the way, a link (removed, never
// followed) or a stale file of the previous release; at `rel`, a folder, emptied of stale
// files, links and empty folders. Runs after every rebuilt file is verified in the staging area,
// so nothing the new release needs can be lost. A file the release does not own is left alone
// and ends the update with an error naming it.
Error clearWay(UpdateRun& run, const StaleFiles& stale, const std::string& rel) {
  const Folder& game = run.Game;
  for (size_t k = rel.find('/'); k != std::string::npos; k = rel.find('/', k + 1)) {
    std::string up = rel.substr(0, k);
    auto t = game.Type(up);
    if (!t) return t.error();
    if (*t == EntryType::Folder) continue;
    if (*t == EntryType::Missing) return Error();
    if (*t == EntryType::File && stale.contains(up)) {
      if (auto s = game.Remove(up); !s) return s.error();
      run.Report.Removed++;
      return Error();
    }
    if (*t == EntryType::Link) {
      if (auto s = game.Remove(up); !s) return s.error();
      return Error();
    }
    return Errorf("{} : {} occupe la place d'un dossier du jeu et n'appartient pas au jeu", rel, game.Full(up));
  }
  auto t = game.Type(rel);
  if (!t) return t.error();
  if (*t != EntryType::Folder) return Error();  // a file or a link: the rename replaces it
  for (const std::string& p : stale.below(rel))
    if (game.Remove(p)) run.Report.Removed++;
  removeEmptyFolders(game, rel);
  if (auto left = game.Type(rel); left && *left == EntryType::Folder)
    return Errorf("{} : le dossier {} occupe la place du fichier et contient des fichiers étrangers au jeu", rel,
                  game.Full(rel));
  return Error();
}

}  // namespace

Status install(UpdateRun& run) {
  const Folder& game = run.Game;
  Report& rep = run.Report;
  rep.Downloaded = run.DownloadTotal;
  run.Progress.stage(Stage::Install, run.AssemblyTotal);

  run.Files.closeAll();

  // A file whose hash was taken in order as its chunks were placed is not read again; any other
  // (a chunk that could not be read back) is read whole here.
  std::vector<size_t> unread;
  std::vector<std::string> unreadPaths;
  for (size_t i = 0; i < run.Rebuild.size(); ++i) {
    if (run.Hashes && run.Hashes->verdict(i) != OrderedHashes::Verdict::Unknown) {
      run.Progress.add(run.Rebuild[i]->Size);
      continue;
    }
    unread.push_back(i);
    unreadPaths.push_back(StateFolder::StagingRel(run.Rebuild[i]->Path));
  }
  auto hashes = hashAll(
      run.Ctx, game, unread.size(), [&](size_t k) -> const std::string& { return unreadPaths[k]; },
      [&](size_t k) { return run.Rebuild[unread[k]]->Size; }, run.Progress);
  std::vector<std::optional<Result<Digest>>> read(run.Rebuild.size());
  for (size_t k = 0; k < unread.size(); ++k) read[unread[k]] = std::move(hashes[k]);
  for (size_t i = 0; i < run.Rebuild.size(); ++i) {
    const File* f = run.Rebuild[i];
    bool right = false;
    if (read[i]) {
      if (!*read[i]) return Fail(read[i]->error());
      right = **read[i] == f->SHA256;
    } else {
      right = run.Hashes->verdict(i) == OrderedHashes::Verdict::Right;
    }
    if (!right) {
      (void)game.Remove(StateFolder::StagingRel(f->Path));
      return Fail(Error::New(fmt::format("{} : fichier reconstruit altéré, relancer la mise à jour", f->Path), ErrorKind::Corrupt));
    }
  }

  // From here on the context is not consulted: a verified update runs to its end. Every
  // obstacle is cleared before the first move, so one that cannot be leaves the game unchanged.
  StaleFiles stale(run);
  for (const File* f : run.Rebuild)
    if (Error e = clearWay(run, stale, f->Path)) return Fail(e);

  for (const File* f : run.Rebuild) {
    if (auto s = game.MkdirAll(DirName(f->Path)); !s) return s;
    if (auto s = game.Rename(StateFolder::StagingRel(f->Path), f->Path); !s) {
      // Only a file held busy is the game's doing; any other failure is reported as itself.
      Error cause = s.error();
      if (!cause.HasKind(ErrorKind::InUse)) return s;
      return Fail(Error::Wrap(fmt::format("{} ({} : {})", ErrFilesInUse.message(), f->Path, cause.message()),
                              ErrFilesInUse));
    }
    auto info = game.Lstat(f->Path);
    if (!info) return Fail(info.error());
    rep.Changed++;
    run.NewFiles[f->Path] = FileState{info->Size, info->MtimeNs, f->SHA256};
  }

  // The game's program is started from the launcher, so it must be executable: the release
  // lists it, and files are otherwise created 0644. Set whether or not it was rebuilt, so a
  // folder installed before keeps working; a failure here shows when the game is started.
  if (!run.Channel.Executable.empty()) {
    if (auto exe = game.OpenFile(run.Channel.Executable, OsFile::Mode::Read)) (void)exe->SetMode(0755);
  }

  // A link on the way is not followed: such a file is left where it is, never its target.
  for (const File& f : run.Installed.Manifest.Files)
    if (stale.contains(f.Path) && game.Remove(f.Path)) rep.Removed++;
  removeEmptiedFolders(game, stale.all());

  State next;
  next.Version = run.Manifest.Version;
  next.Channel = run.Channel.Channel;
  next.Published = run.Channel.Published;
  next.Manifest = run.Channel.Manifest.SHA256;
  next.Files = std::move(run.NewFiles);
  next.Executable = run.Channel.Executable;
  next.Arguments = run.Channel.Arguments;
  next.AccountURL = run.Channel.AccountURL;
  // The next run's fast check trusts size and time alone: the rebuilt content and the renames
  // must be on disk before the state that records them is. When they cannot be, the state is
  // not written; the next run hashes the files in place and commits then.
  if (!run.Rebuild.empty() || rep.Removed > 0) {
    if (auto s = game.SyncFileSystem(); !s) return s;
  }
  if (auto s = run.state().Commit(next); !s) return s;

  run.state().ClearStaging();
  run.Progress.flush();
  rep.Changed = static_cast<int>(run.Rebuild.size());
  return {};
}

}  // namespace et::patch
