// The working data of one Update call, shared by its four phases: check (update.cpp),
// assembly (assemble.cpp), download (download.cpp) and install (install.cpp). Phases run on the
// update's thread; only the download workers and the hashing threads touch it from elsewhere,
// through the file set and the reporter, which lock for themselves.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/folder.h"
#include "base/fs.h"
#include "patch/file_set.h"
#include "patch/progress_reporter.h"
#include "patch/updater.h"

namespace et {

// Hashes a whole file of `dir` through one 1 MiB buffer, calling onRead after every read (also
// a last read of 0 bytes); stops with the context's error when it is cancelled.
Result<Digest> hashFile(const Context& ctx, const Folder& dir, const std::string& rel,
                             const std::function<void(int64_t)>& onRead);

// Where a chunk can be read locally: a file of the previous or the new manifest, whose records
// outlive the update's phases.
struct chunkSource {
  const std::string* path = nullptr;  // relative to the game folder
  int64_t off = 0;
};

struct chunkDest {
  size_t file = 0;  // staging file number in the file set
  int64_t off = 0;
};

struct pending {
  Chunk chunk;
  std::vector<chunkDest> dests;
};

// Hashes the `count` files at pathOf(0) ... pathOf(count - 1) on several threads (pathOf is
// called from them); the results come back in list order, so what a caller builds from them is
// exactly what one thread hashing in order would build.
std::vector<Result<Digest>> hashAll(const Context& ctx, const Folder& dir, size_t count,
                                    const std::function<const std::string&(size_t)>& pathOf, progress& rep);

struct updateRun {
  updateRun(const Updater& up, const Context& c, const Channel& ch) : u(up), ctx(c), channel(ch) {}

  const Updater& u;
  const Context& ctx;
  const Channel& channel;

  Folder game;    // every file operation of the update goes through it, no link followed
  FileLock lock;  // held for the whole update

  Manifest manifest;
  State installed;
  bool stateLoaded = false;
  Manifest previous;
  // A repair or check of the installed release: `previous` is left empty and `manifest`, the
  // same release, stands for it (a large game's records are then held once).
  bool previousIsNew = false;
  bool noFast = false;
  std::unique_ptr<progress> rep;
  FileMap newFiles;
  std::vector<const File*> rebuild;

  // Assembly and download.
  fileSet files{game};
  // Every chunk to download once, in the order it was first found missing.
  std::vector<std::shared_ptr<pending>> downloads;
  int64_t reused = 0;
  int64_t assemblyTotal = 0;
  int64_t downloadTotal = 0;

  Report report() const { return Report{0, 0, 0, reused}; }
};

// The pause before a chunk's attempt number `attempt` (1 s before the second, 2 s before the
// third): `attempt` times retryPauseUnit.
std::chrono::nanoseconds retryPause(int attempt);
#ifdef EMBERTIDE_TEST_HOOKS
// Tests shorten the pauses (1 s when unset). Not in Release builds.
void setRetryPauseUnitForTest(std::chrono::nanoseconds unit);
#endif

// Phases after the check; each fails with the error that ends the update.
Status assemble(updateRun& run);
Status download(const Updater& u, const Context& ctx, const std::vector<std::shared_ptr<pending>>& order,
                progress& rep, fileSet& files);
std::pair<Report, Error> install(updateRun& run);

}  // namespace et
