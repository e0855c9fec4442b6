// The patch engine: the installed state in the game folder's ".patch" folder, the feed client
// that talks to the update store, and Update, which brings the game folder to a published
// manifest. An Updater is filled once and then shared; its operations may run from several
// threads, but at most one Update at a time (the caller's job).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/instant.h"
#include "release/channel.h"
#include "release/manifest.h"
#include "patch/progress.h"

namespace et {

// One file's fast-check record: what it looked like when last verified.
struct FileState {
  int64_t Size = 0;
  int64_t ModTime = 0;  // "mtime": nanoseconds since the Unix epoch
  std::string SHA256;
};

using FileMap = std::map<std::string, FileState>;

// The installed state, "state.json".
struct State {
  std::string Version;
  std::string Channel;
  Instant Published;
  std::string Manifest;          // hash text of the installed manifest
  std::optional<FileMap> Files;  // keyed by manifest path; written null when absent
  std::string Executable;
  std::vector<std::string> Arguments;
  std::string AccountURL;
};

// The exact bytes of "state.json" for `s`.
std::string EncodeState(const State& s);
Result<State> DecodeState(std::string_view json);

// What Update did.
struct Report {
  int Changed = 0;
  int Removed = 0;
  int64_t Downloaded = 0;  // stored bytes of the distinct chunks fetched
  int64_t Reused = 0;      // decoded bytes copied from local files
};

extern const Error ErrRollback;    // "le canal publié est plus ancien que la version installée"
extern const Error ErrFilesInUse;  // "fichiers du jeu utilisés : fermer le jeu puis relancer la mise à jour"

struct Loaded {
  State state;
  Manifest manifest;
  bool ok = false;
};

struct Updater {
  std::string Feed;
  std::string Channel;
  std::string Dir;
  Bytes PublicKey;
  std::shared_ptr<HttpClient> HTTP;  // when empty, the default client without time-out
  int Workers = 0;                   // parallel chunk downloads; below 1 means 8
  std::function<void(const Progress&)> OnProgress;

  // ---- Installed state (never fails: problems read as "nothing there") ----
  Loaded load() const;
  std::pair<State, bool> Installed() const;
  // The remembered descriptor, verified again with PublicKey; false when unreadable, refused, or
  // of another channel (then the decoded descriptor is still returned).
  std::pair<et::Channel, bool> LastChannel() const;
  bool UpToDate(const et::Channel& c) const;
  // Commits an update: "manifest.json" first, then "state.json".
  Status save(std::span<const uint8_t> manifest, const State& state) const;
  Status writeFileAtomic(const std::string& path, std::span<const uint8_t> data) const;

  std::string path(std::string_view manifestPath) const;
  std::string stagingPath(std::string_view manifestPath) const;
  std::string stateDir() const;
  std::string lastChannelPath() const;

  // ---- Feed client ----
  HttpClient& client() const;
  // One GET of `key` under Feed; at most `limit` bytes of body.
  Result<Bytes> get(const Context& ctx, const std::string& key, int64_t limit) const;
  // Fetches, verifies and remembers the configured channel's descriptor. With the name-mismatch
  // error and ErrRollback the verified descriptor comes back too; otherwise an empty one.
  std::pair<et::Channel, Error> FetchChannel(const Context& ctx) const;
  // A blob of known size and hash.
  Result<Bytes> FetchBlob(const Context& ctx, const std::string& key, const Blob& blob) const;

  // ---- Update ----
  // Brings the game folder to the manifest `channel` names and commits the new state. The
  // Report is meaningful on error paths too. Callers recognise cancellation (IsCancellation) and
  // ErrFilesInUse through the wrap chain.
  std::pair<Report, Error> Update(const Context& ctx, const et::Channel& channel, bool repair) const;
};

// Base-36 text of a non-negative number ("0"-"9" then "a"-"z").
std::string Base36(uint64_t n);

}  // namespace et
