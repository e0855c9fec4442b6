// The state folder ".patch" inside the game folder, and the one place that names its files:
// "state.json" (the installed state), "manifest.json" (the installed manifest),
// "manifest.new.json" (the manifest being installed, until the commit), "channel.json" (the last
// descriptor the channel showed), "lock" (held by the running update) and "staging" (where files
// are rebuilt). Every read and write goes through the game folder's Folder, so no link inside the
// game folder is followed, and every write is atomic.
//
// Threads: a StateFolder is a view of one Folder and may be used from any thread; two updates of
// one game folder are kept apart by the lock (Lock), not by this class.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "base/files/folder.h"
#include "base/files/mapped_file.h"
#include "release/manifest.h"
#include "patch/updater.h"

namespace et::patch {

// The exact bytes of "state.json" for `s`: whole, or handed to `sink` in pieces of about 1 MiB
// (an error from `sink` stops the writing and is returned).
std::string EncodeState(const State& s);
Status EncodeState(const State& s, const std::function<Status(std::string_view)>& sink);
Result<State> DecodeState(std::string_view json);

// Decodes a manifest file of the game folder (no link followed; not validated), reading it
// through a mapping, so that its text is never held on the heap beside its records. A text that
// does not decode gives "manifeste illisible : " and the reason.
Result<Manifest> ReadManifest(const Folder& game, std::string_view rel);

// What stands installed, seen from the release an update brings.
enum class InstalledKind {
  Nothing,         // no readable state: no record is trusted, no file of an earlier release known
  OtherRelease,    // the state of another release; its manifest, when readable, lists its files
  ThisRelease,     // the state names the release being brought: a repair or a check
};

// The installed side as an update needs it. With ThisRelease the installed manifest is not read:
// the new one, the same release, stands for it (a large game's records are then held once).
struct InstalledRelease {
  InstalledKind Kind = InstalledKind::Nothing;
  et::State State;
  et::Manifest Manifest;  // empty unless kind is OtherRelease and the manifest is readable
};

class StateFolder {
 public:
  // The state folder's name inside the game folder; manifest paths never reach into it.
  static constexpr std::string_view kName = ".patch";
  // Its files and folders.
  static constexpr std::string_view kState = "state.json";
  static constexpr std::string_view kManifest = "manifest.json";
  static constexpr std::string_view kNewManifest = "manifest.new.json";
  static constexpr std::string_view kChannel = "channel.json";
  static constexpr std::string_view kLock = "lock";
  static constexpr std::string_view kStaging = "staging";

  explicit StateFolder(const Folder& game) : game_(game) {}

  // The state folder's entry `name`, relative to the game folder.
  static std::string Rel(std::string_view name);
  // Where a manifest path is rebuilt before it moves into place, relative to the game folder.
  static std::string StagingRel(std::string_view manifestPath);

  // Makes the state folder (a link standing in its place is removed, never followed) and takes
  // the update lock in it; an error of kind InUse when another update holds it.
  Result<FileLock> Lock() const;

  // "state.json" alone: what Installed, UpToDate and the anti-rollback rule need, without
  // decoding a manifest of up to 256 MiB. Nothing when missing or unreadable.
  std::optional<State> ReadState() const;
  // The installed state and manifest, seen from the release whose manifest hash is `coming`.
  InstalledRelease ReadInstalled(std::string_view coming) const;
  // The installed manifest's text, mapped (the base a packed manifest may be made against).
  Result<MappedFile> MapManifest() const;
  // The remembered descriptor, as stored.
  Result<Bytes> ReadChannel() const;
  // Remembers the descriptor the channel last showed.
  Status WriteChannel(std::span<const uint8_t> stored) const;

  // Receives the manifest being installed through `write`; kept until Commit or DropNewManifest.
  Status WriteNewManifest(const std::function<Status(const OsFile&)>& write) const;
  Result<Manifest> ReadNewManifest() const;
  void DropNewManifest() const;
  // Commits an update: the new manifest becomes "manifest.json", then "state.json" is replaced;
  // each step is atomic and lasts before the next.
  Status Commit(const State& state) const;
  // Removes the staging folder once its files have moved into place.
  void ClearStaging() const;

 private:
  const Folder& game_;
};

}  // namespace et::patch
