// The patch engine as its callers see it: the installed state in the game folder's ".patch"
// folder, the feed client that talks to the update store, and Update, which brings the game
// folder to a published manifest. This header is the engine's whole surface: what lies under
// internal/ (namespace et::patch) is its inside, used by nothing outside src/patch but tests.
// A reader starts with Updater::Update in updater.cpp, then internal/update_run.h.
//
// Values and errors: an operation that gives either a value or an error returns Result<T> (or
// Status when there is no value); the two that give a meaningful value together with an error
// (FetchChannel, Update) return one record of both, which unpacks as `auto [value, err] = ...`.
//
// Threads: an Updater is filled once and then shared. Installed, LastChannel, UpToDate,
// FetchChannel and FetchBlob may be called from any thread, also at the same time as each other
// and as an Update; at most one Update runs at a time (the caller's job).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/net/http.h"
#include "base/os/file_calls.h"
#include "base/core/instant.h"
#include "release/channel.h"
#include "release/manifest.h"

namespace et {

namespace patch {
struct HostsSlot;
struct UpdaterAccess;
std::shared_ptr<HostsSlot> NewHostsSlot();
}  // namespace patch

// The stages of an update, in the order they come.
enum class Stage { Check, Download, Install };
// "check", "download" or "install": the stage's name in the view and in the tool's output.
std::string_view StageName(Stage s);

// One progress report: bytes done of the stage's total ("download" counts stored bytes).
struct Progress {
  et::Stage Stage;
  int64_t Done = 0;
  int64_t Total = 0;
};

// One file's fast-check record: what it looked like when last verified.
struct FileState {
  int64_t Size = 0;
  int64_t ModTime = 0;  // "mtime": nanoseconds since the Unix epoch
  // "sha256", held as bytes; empty when the state file held no hash text there (such a record
  // matches no file, as its text matched no manifest hash).
  std::optional<Digest> SHA256;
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

// What Update did.
struct Report {
  int Changed = 0;
  int Removed = 0;
  int64_t Downloaded = 0;  // stored bytes of the distinct chunks fetched
  int64_t Reused = 0;      // decoded bytes copied from local files
  // Chunks rebuilt from deltas against chunks on the disk, and the deltas' bytes (counted in
  // Downloaded).
  int Deltas = 0;
  int64_t DeltaBytes = 0;
};

// The sentinels carry their own kinds too (Rollback, FilesInUse, FolderBusy), which a caller may
// switch on through Error::code().
extern const Error ErrRollback;    // "le canal publié est plus ancien que la version installée"
extern const Error ErrFilesInUse;  // "fichiers du jeu utilisés : fermer le jeu puis relancer la mise à jour"
// Another update (this program or another) holds the game folder's lock; nothing was changed.
extern const Error ErrFolderBusy;  // "une autre mise à jour de ce dossier de jeu est en cours"

// The player's sentence for an update that does not fit on the disk (an error of kind DiskSpace):
// "Not enough disk space: 1.2 GB more is needed in /home/ann/Game.". Any thread.
std::string NotEnoughSpaceSentence(const SpaceShortfall& s);
// A byte count as the player reads it: decimal megabytes below 1 GB, gigabytes from there, one
// decimal, rounded up so that freeing the amount shown is always enough ("0.1 MB" at least).
std::string FormatBytesUp(int64_t bytes);

// Parallel chunk downloads: the default, and the most a caller may ask for (each worker holds a
// chunk of up to 8 MiB in memory, and a store gains nothing from more connections).
inline constexpr int kDefaultWorkers = 8;
inline constexpr int kMaxWorkers = 64;

// The engine's limits; the defaults are what players run with.
struct UpdateLimits {
  int64_t ManifestBytes = 256LL << 20;  // the largest manifest accepted
  int64_t ChannelBytes = 1 << 20;       // the largest channel descriptor accepted
  int ChunkAttempts = 3;                // tries of one chunk before the update gives up on it
  // The pause before a chunk's attempt number k (counting from 0) is k times this.
  std::chrono::nanoseconds RetryPause = std::chrono::seconds(1);
  // A store host that fails is tried after the others for this long, doubled with each failure
  // in a row (at most 32 times).
  std::chrono::nanoseconds HostPause = std::chrono::seconds(2);
  // With mirrors, a request that receives nothing for this long while another host answers
  // moves on to it (with one host, only the client's stall time-out ends a request).
  std::chrono::nanoseconds HostStall = std::chrono::seconds(10);
  // The largest delta index accepted; 0 turns deltas off (every missing chunk is fetched whole).
  int64_t DeltaIndexBytes = 16 << 20;
};

struct Updater;

// What Update did, and its error (empty on success): the report is meaningful on error paths too.
struct UpdateResult {
  et::Report Report;
  et::Error Error;
};

// A fetched channel descriptor, and the error (empty on success); see FetchChannel.
struct ChannelResult {
  et::Channel Channel;
  et::Error Error;
};

struct Updater {
  std::string Feed;
  // Further addresses of the same store (a CDN, a fallback), under the same rule as Feed: every
  // object may come from the feed or any of them, checked the same way.
  std::vector<std::string> Mirrors;
  std::string Channel;
  std::string Dir;
  Bytes PublicKey;
  std::shared_ptr<HttpClient> HTTP;  // when empty, DefaultHttpClient()
  int Workers = 0;                   // parallel chunk downloads; below 1 means kDefaultWorkers
  // Bytes per second that an Update's chunk downloads share, all workers together; 0: no limit.
  // The channel, the manifest and the other small requests are never held back.
  int64_t DownloadLimit = 0;
  UpdateLimits Limits;
  // Receives the reports of an Update. Runs on the thread that called Update and on the
  // download workers, possibly several at once and out of order; never under the reporter's lock.
  std::function<void(const Progress&)> OnProgress;
  // Receives one French line for the log when a store host is set aside, answers again, or
  // serves an older descriptor than another. Runs on any thread that fetches, possibly at once.
  std::function<void(const std::string&)> OnNotice;
  // The file calls every operation on the game folder goes through: the system's, or a layer a
  // test hands in (it must outlive the Updater and its copies).
  FileCalls* Files = &SystemFileCalls();
  // Receives the French log lines of an Update that are no error (what deltas saved, or why the
  // release's deltas could not be used). Runs on the thread that called Update.
  std::function<void(const std::string&)> OnLog;

  // ---- Installed state (never fails: problems read as "nothing there") ----
  std::pair<State, bool> Installed() const;
  // The remembered descriptor, verified again with PublicKey; false when unreadable, refused, or
  // of another channel (then the decoded descriptor is still returned).
  std::pair<et::Channel, bool> LastChannel() const;
  bool UpToDate(const et::Channel& c) const;

  // ---- Update store ----
  // Fetches, verifies and remembers the configured channel's descriptor. With the name-mismatch
  // error and ErrRollback the verified descriptor comes back too; otherwise an empty one.
  // Cancelling `ctx` aborts the request.
  ChannelResult FetchChannel(const Context& ctx) const;
  // A blob of known size and hash: exactly blob.Size bytes whose hash text is blob.SHA256.
  Result<Bytes> FetchBlob(const Context& ctx, const std::string& key, const Blob& blob) const;

  // ---- Update ----
  // Brings the game folder to the manifest `channel` names and commits the new state, on the
  // calling thread and its own workers. The Report is meaningful on error paths too. Callers
  // recognise cancellation (IsCancellation) and ErrFilesInUse through the wrap chain. Once every
  // rebuilt file is verified, cancellation no longer stops it.
  UpdateResult Update(const Context& ctx, const et::Channel& channel, bool repair) const;

 private:
  friend struct patch::UpdaterAccess;
  // What the engine learnt of the store's hosts (which failed, and until when they wait): made at
  // the first request, shared by copies of the Updater, remade when the addresses change.
  mutable std::shared_ptr<patch::HostsSlot> hosts_ = patch::NewHostsSlot();
};

}  // namespace et
