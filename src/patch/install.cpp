// Update, last phase: verify every rebuilt file, move them into place, remove files the new
// version no longer lists, and commit the new state.
#include <set>

#include "base/utf8.h"
#include "patch/state_folder.h"
#include "patch/update_run.h"

namespace et {

const Error ErrFilesInUse = Error::New("fichiers du jeu utilisés : fermer le jeu puis relancer la mise à jour");

std::pair<Report, Error> install(updateRun& run) {
  const Updater& u = run.u;
  Report rep{0, 0, run.downloadTotal, run.reused};
  run.rep->stage(kStageInstall, run.assemblyTotal);

  run.files.closeAll();

  std::vector<std::string> staged;
  for (const File* f : run.rebuild) staged.push_back(stagingPath(u, f->Path));
  auto hashes = hashAll(run.ctx, staged, *run.rep);
  for (size_t i = 0; i < run.rebuild.size(); ++i) {
    const File* f = run.rebuild[i];
    const auto& h = hashes[i];
    if (!h) return {rep, h.error()};
    if (*h != f->SHA256) {
      (void)Remove(stagingPath(u, f->Path));
      return {rep, Errorf("{} : fichier reconstruit altéré, relancer la mise à jour", f->Path)};
    }
  }

  // From here on the context is not consulted: a verified update runs to its end.
  for (const File* f : run.rebuild) {
    std::string dest = localPath(u, f->Path);
    if (auto s = MkdirAll(DirName(dest)); !s) return {rep, s.error()};
    if (auto s = Rename(stagingPath(u, f->Path), dest); !s) {
      Error cause = s.error();
      return {rep, Error::Wrap(fmt::format("{} ({} : {})", ErrFilesInUse.message(), f->Path, cause.message()),
                               ErrFilesInUse)};
    }
    auto info = Stat(dest);
    if (!info) return {rep, info.error()};
    rep.Changed++;
    run.newFiles[f->Path] = FileState{info->size, info->mtime_ns, f->SHA256};
  }

  std::set<std::string> listed;
  for (const File& f : run.manifest.Files) listed.insert(ToLowerUnicode(f.Path));
  for (const File& f : run.previous.Files) {
    if (listed.contains(ToLowerUnicode(f.Path))) continue;
    if (Remove(localPath(u, f.Path))) rep.Removed++;
  }

  State next;
  next.Version = run.manifest.Version;
  next.Channel = run.channel.Channel;
  next.Published = run.channel.Published;
  next.Manifest = run.channel.Manifest.SHA256;
  next.Files = std::move(run.newFiles);
  next.Executable = run.channel.Executable;
  next.Arguments = run.channel.Arguments;
  next.AccountURL = run.channel.AccountURL;
  // The next run's fast check trusts size and time alone: the rebuilt content and the renames
  // must be on disk before the state that records them is. When they cannot be, the state is
  // not written; the next run hashes the files in place and commits then.
  if (!run.rebuild.empty() || rep.Removed > 0) {
    if (auto s = SyncFileSystem(u.Dir); !s) return {rep, s.error()};
  }
  if (auto s = save(u, run.raw, next); !s) return {rep, s.error()};

  (void)RemoveAll(JoinPath(stateDir(u), "staging"));
  run.rep->flush();
  rep.Changed = static_cast<int>(run.rebuild.size());
  return {rep, Error()};
}

}  // namespace et
