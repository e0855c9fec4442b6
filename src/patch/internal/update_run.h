// One Update call as a sequence of steps over one UpdateRun. Each step is a function
// `Status step(UpdateRun&)`, reads what the steps before it filled in, fills in its own part,
// and fails with the error that ends the update; Updater::Update calls them in this order:
//
//   lockFolder     the game folder opened, the state folder's lock taken      -> game, lock
//   readInstalled  what is installed, and of which kind                        -> installed, previous
//   fetchManifest  the new manifest, fetched (packed when the store has it),    -> manifest, index
//                  verified by its hash and decoded; the delta index asked for
//                  beside it
//   check          every file of it sorted into "right" and "to rebuild"       -> newFiles, rebuild
//   checkSpace     the rebuild fits on the game folder's disk, before it takes any room
//   assemble       rebuilt files laid out in staging from local chunks, while  -> files, downloads,
//                  the chunks found nowhere are already being fetched (whole,     hashes, fetching
//                  or as the deltas planned for them, delta_source.h)
//   download       the fetching waited for, then the chunks whose local copy   -> report.Deltas
//                  failed fetched as well
//   install        rebuilt files verified, moved into place, the state commit  -> report
//
// Steps run on the update's thread; only the download workers and the assembly and hashing
// threads touch the run from elsewhere, through the file set, the ordered hashes, the fetch pool,
// the reporter and the delta tally, which lock for themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/files/folder.h"
#include "base/files/paths.h"
#include "base/core/rate_limit.h"
#include "patch/internal/fetch_pool.h"
#include "patch/internal/delta_plan.h"
#include "patch/internal/file_set.h"
#include "patch/internal/index_fetch.h"
#include "patch/internal/ordered_hash.h"
#include "patch/internal/progress_reporter.h"
#include "patch/internal/state_folder.h"
#include "patch/updater.h"

namespace et::patch {

// Hashes a whole file of `dir` through a buffer of its thread, calling onRead after every read (also
// a last read of 0 bytes); stops with the context's error when it is cancelled.
Result<Digest> hashFile(const Context& ctx, const Folder& dir, const std::string& rel,
                        const std::function<void(int64_t)>& onRead);

// Hashes the `count` files at pathOf(0) ... pathOf(count - 1), of sizes sizeOf(i), on several
// threads, the largest first (pathOf is called from them); the results come back in list order,
// so what a caller builds from them is exactly what one thread hashing in order would build.
std::vector<Result<Digest>> hashAll(const Context& ctx, const Folder& dir, size_t count,
                                    const std::function<const std::string&(size_t)>& pathOf,
                                    const std::function<int64_t(size_t)>& sizeOf, ProgressReporter& rep);

// Where a chunk can be read locally: a file of the previous or the new manifest, whose records
// outlive the update's steps.
struct ChunkSource {
  const std::string* Path = nullptr;  // relative to the game folder
  int64_t Off = 0;
  // The file's content is vouched for, by the installed state (its size and time match the
  // record) or by this run's hash of it: its chunks are copied without a check of their own,
  // the whole-file hash of the rebuilt file covering them (a record that lied is caught by the
  // download's recheck of a file found wrong).
  bool Vouched = false;
  int64_t Size = 0;  // the chunk's, as its manifest gives it
};

// Where a downloaded chunk is written.
struct ChunkDest {
  size_t File = 0;  // staging file number in the file set, and index in the rebuild list
  int64_t Off = 0;
  size_t Chunk = 0;  // index of the chunk in its file
};

// A chunk found nowhere on disk, and every place it goes.
struct PendingChunk {
  et::Chunk Chunk;
  std::vector<ChunkDest> Dests;
  // Set when the chunk is first tried as a delta against chunks on the disk.
  std::shared_ptr<const DeltaPlan> Delta;
  // Whether a fetched body is checked against the chunk's own hash on arrival. Without, the
  // one hash taken of its bytes is that of every file it goes to, and a file found wrong has
  // its chunks checked and fetched again checked (see download.cpp's recheck).
  bool Checked = false;

  // The bytes the download plans to fetch for it.
  int64_t fetchBytes() const { return Delta ? Delta->Entry.Size : Chunk.Stored; }
};

struct UpdateRun {
  UpdateRun(const Updater& up, const Context& c, const Channel& ch, bool rep)
      : U(up), Ctx(c), Channel(ch), Repair(rep), Progress(up.OnProgress) {
    if (up.DownloadLimit > 0) Pace = std::make_unique<RateLimiter>(up.DownloadLimit);
  }

  // Given by the caller.
  const Updater& U;
  const Context& Ctx;
  const et::Channel& Channel;
  const bool Repair;  // hash every file, trusting no record

  // lockFolder. Every file operation of the update goes through `game`, no link followed.
  Folder Game;
  FileLock Lock;  // held for the whole update

  // readInstalled. `installed.manifest` is the previous release's file list; with
  // InstalledKind::ThisRelease it stays empty and `manifest` stands for it.
  InstalledRelease Installed;
  // fetchManifest.
  et::Manifest Manifest;
  // check: the records of the files already right, and the files to rebuild.
  FileMap NewFiles;
  std::vector<const File*> Rebuild;
  // Rebuilt files that hold, as their record says, the content of another release: the hash
  // recorded, keyed by the manifest's path.
  std::unordered_map<std::string_view, Digest> HeldBefore;

  // assemble and download.
  FileSet Files{Game};
  // Every chunk to download once, in the order it was first found missing; fixed once the
  // fetching started, and dropped by recheck.
  std::vector<std::shared_ptr<PendingChunk>> Downloads;
  // Chunks found missing only when their local copy failed, fetched after `downloads`.
  std::vector<std::shared_ptr<PendingChunk>> LateDownloads;
  // Each rebuilt file's hash, taken in order while its chunks are placed.
  std::unique_ptr<OrderedHashes> Hashes;
  int64_t AssemblyTotal = 0;
  int64_t DownloadTotal = 0;
  // The speed limit every download worker draws from; null without a limit.
  std::unique_ptr<RateLimiter> Pace;
  DeltaTally Deltas;

  ProgressReporter Progress;
  // What the update did so far; returned on every way out.
  et::Report Report;
  // The delta index on its way, from the manifest's fetch to the planning of deltas.
  std::unique_ptr<IndexFetch> Index;
  // The download workers, from the assembly to the end of the download; last, so that they are
  // stopped before anything they use goes.
  std::unique_ptr<FetchPool> Fetching;

  StateFolder state() const { return StateFolder(Game); }
  // Whether a file whose size and time match its record may be taken as the record says,
  // without hashing it: never in a repair, and only when there is a record.
  bool trustsRecords() const { return !Repair && Installed.Kind != InstalledKind::Nothing; }
};

// Writes a chunk to one of its places, then notePlaced.
Status placeChunk(UpdateRun& run, const ChunkDest& d, std::span<const uint8_t> data, bool checked = true);
// Hands a chunk that its place now holds to the ordered hashes (checked against its own hash
// unless said otherwise), and starts writing back what that settled.
void notePlaced(UpdateRun& run, const ChunkDest& d, std::span<const uint8_t> data, bool checked = true);
// Fetches chunk `p` (tried up to Limits.ChunkAttempts times) and places it everywhere it goes.
Status fetchChunk(UpdateRun& run, const Context& ctx, const PendingChunk& p);
// Requests in flight beyond the Updater's workers when a list is mostly deltas.
inline constexpr int kDeltaWorkers = 24;
// How many workers fetch `list`: the Updater's when it sets them, else the default and more for
// its deltas.
int fetchWorkers(const Updater& u, const std::vector<std::shared_ptr<PendingChunk>>& list);
// Starts the download workers on `list`, which must not change until they are finished.
std::unique_ptr<FetchPool> startFetching(UpdateRun& run, const std::vector<std::shared_ptr<PendingChunk>>& list);

Status lockFolder(UpdateRun& run);
Status readInstalled(UpdateRun& run);
Status fetchManifest(UpdateRun& run);
Status check(UpdateRun& run);
Status checkSpace(UpdateRun& run);
Status assemble(UpdateRun& run);
Status download(UpdateRun& run);
Status install(UpdateRun& run);

}  // namespace et::patch
