// A game folder as tests see it from outside: where its files and its state folder's files lie,
// and an installed state committed without an update, to set a folder up.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/files/folder.h"
#include "base/files/paths.h"
#include "patch/internal/state_folder.h"
#include "patch/updater.h"

namespace et {

// The local path of a manifest path: the game folder joined with it, native separators.
inline std::string localPath(const Updater& u, std::string_view manifestPath) {
  return JoinPath(u.Dir, NativeRelative(manifestPath));
}
inline std::string stateDir(const Updater& u) { return JoinPath(u.Dir, patch::StateFolder::kName); }
// Where an update rebuilds a file before moving it into place.
inline std::string stagingPath(const Updater& u, std::string_view manifestPath) {
  return JoinPath(u.Dir, patch::StateFolder::StagingRel(manifestPath));
}
inline std::string lastChannelPath(const Updater& u) {
  return JoinPath(u.Dir, patch::StateFolder::Rel(patch::StateFolder::kChannel));
}

// Installs `state` with `manifest` as its manifest, committed the way an update commits.
inline Status save(const Updater& u, std::span<const uint8_t> manifest, const State& state) {
  if (auto s = MkdirAll(u.Dir); !s) return s;
  auto game = Folder::Open(u.Dir);
  if (!game) return Fail(game.error());
  patch::StateFolder folder(*game);
  if (auto s = folder.WriteNewManifest([&](const OsFile& f) { return f.Write(manifest); }); !s) return s;
  return folder.Commit(state);
}

// What an update would find installed, coming with no particular release.
inline patch::InstalledRelease readInstalled(const Updater& u) {
  auto game = Folder::Open(u.Dir);
  if (!game) return {};
  return patch::StateFolder(*game).ReadInstalled({});
}

}  // namespace et
