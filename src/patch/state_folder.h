// The state folder ".patch" inside the game folder ("state.json", "manifest.json",
// "channel.json", "staging") and the mapping from manifest paths to local paths.
// Pure path functions and whole-file reads and atomic writes: safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/manifest.h"
#include "patch/updater.h"

namespace et {

// The exact bytes of "state.json" for `s`.
std::string EncodeState(const State& s);
Result<State> DecodeState(std::string_view json);

// The local path of a manifest path: the game folder joined with it, native separators.
std::string localPath(const Updater& u, std::string_view manifestPath);
// Where Update rebuilds a file before moving it into place.
std::string stagingPath(const Updater& u, std::string_view manifestPath);
std::string stateDir(const Updater& u);
std::string lastChannelPath(const Updater& u);

// The state folder's name inside the game folder; manifest paths never reach into it.
inline constexpr std::string_view kStateFolder = ".patch";
// The staging file of a manifest path, relative to the game folder.
std::string stagingRel(std::string_view manifestPath);

// The installed state and manifest; `ok` tells whether a state exists (the manifest stays
// empty when it is missing or does not decode).
struct Loaded {
  State state;
  Manifest manifest;
  bool ok = false;
};
Loaded load(const Updater& u);

// Commits an update: "manifest.json" first, then "state.json", each replaced atomically.
Status save(const Updater& u, std::span<const uint8_t> manifest, const State& state);
// Replaces the state folder's file `name` atomically; no link in the game folder is followed.
Status writeStateFile(const Updater& u, std::string_view name, std::span<const uint8_t> data);

}  // namespace et
