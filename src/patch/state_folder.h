// The state folder ".patch" inside the game folder ("state.json", "manifest.json",
// "channel.json", "staging") and the mapping from manifest paths to local paths.
// Pure path functions and whole-file reads and atomic writes: safe from any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/folder.h"
#include "release/manifest.h"
#include "patch/updater.h"

namespace et {

// The exact bytes of "state.json" for `s`: whole, or handed to `sink` in pieces of about 1 MiB
// (an error from `sink` stops the writing and is returned).
std::string EncodeState(const State& s);
Status EncodeState(const State& s, const std::function<Status(std::string_view)>& sink);
Result<State> DecodeState(std::string_view json);

// The local path of a manifest path: the game folder joined with it, native separators.
std::string localPath(const Updater& u, std::string_view manifestPath);
// Where Update rebuilds a file before moving it into place.
std::string stagingPath(const Updater& u, std::string_view manifestPath);
std::string stateDir(const Updater& u);
std::string lastChannelPath(const Updater& u);

// The state folder's name inside the game folder; manifest paths never reach into it.
inline constexpr std::string_view kStateFolder = ".patch";
// The state folder's file `name`, relative to the game folder.
std::string stateRel(std::string_view name);
// The staging file of a manifest path, relative to the game folder.
std::string stagingRel(std::string_view manifestPath);

// The installed state and manifest; `ok` tells whether a state exists (the manifest stays
// empty when it is missing or does not decode). When the state names the manifest `current`
// (its hash), the one about to be installed, the installed manifest is not read: `current` is
// set, and the new manifest stands for it.
struct Loaded {
  State state;
  Manifest manifest;
  bool ok = false;
  bool current = false;
};
Loaded load(const Updater& u, std::string_view current = {});

// Decodes a manifest file of the game folder (no link followed; not validated), reading it
// through a mapping, so that its text is never held on the heap beside its records. A text
// that does not decode gives "manifeste illisible : " and the reason.
Result<Manifest> readManifest(const Folder& game, std::string_view rel);

// Where a fetched and verified manifest waits in the state folder until the update commits.
inline constexpr std::string_view kNewManifest = "manifest.new.json";
// Commits an update: the staged manifest becomes "manifest.json", then "state.json" is
// replaced; each step is atomic and lasts before the next.
Status commit(const Updater& u, const State& state);
// Stages `manifest` as the update does, then commits.
Status save(const Updater& u, std::span<const uint8_t> manifest, const State& state);
// Replaces the state folder's file `name` atomically; no link in the game folder is followed.
Status writeStateFile(const Updater& u, std::string_view name, std::span<const uint8_t> data);

}  // namespace et
