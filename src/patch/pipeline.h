// Internal working data of one Update call, shared by its four phases: check (update.cpp),
// assembly (assemble.cpp), download (download.cpp) and install (install.cpp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "patch/updater.h"

namespace et {

// Hashes a whole file through one 1 MiB buffer, calling onRead after every read (also a last
// read of 0 bytes); stops with the context's error when it is cancelled.
Result<std::string> hashFile(const Context& ctx, const std::string& path, const std::function<void(int64_t)>& onRead);

// Where a chunk can be read locally.
struct chunkSource {
  std::string path;
  int64_t off = 0;
};

// The open files of one update: staging files and local sources, each opened once.
class fileSet {
 public:
  // Creates or reuses the staging file at `path` with length `size` (never truncated on open).
  Result<OsFile*> create(const std::string& path, int64_t size);
  // The read-only handle of a local file, opened on first use. Safe from several threads.
  Result<OsFile*> source(const std::string& path);
  // Copies one chunk from a local file after checking its hash ("morceau local modifié").
  Status copyChunk(const std::string& sourcePath, int64_t sourceOff, OsFile* dest, int64_t destOff, const Chunk& c);
  void closeAll();
  ~fileSet() { closeAll(); }

 private:
  std::mutex mu_;
  std::map<std::string, OsFile*> open_;
  std::vector<std::unique_ptr<OsFile>> order_;
};

// Whether the chunk-size bytes at `off` hash to the chunk's hash.
bool regionMatches(const OsFile& f, int64_t off, const Chunk& c);

struct chunkDest {
  OsFile* file = nullptr;
  int64_t off = 0;
};

struct pending {
  Chunk chunk;
  std::vector<chunkDest> dests;
};

struct updateRun {
  updateRun(const Updater& up, const Context& c, const Channel& ch) : u(up), ctx(c), channel(ch) {}

  const Updater& u;
  const Context& ctx;
  const Channel& channel;

  Bytes raw;  // the manifest exactly as fetched
  Manifest manifest;
  State installed;
  bool stateLoaded = false;
  Manifest previous;
  bool noFast = false;
  std::unique_ptr<progress> rep;
  FileMap newFiles;
  std::vector<const File*> rebuild;

  // Assembly and download.
  fileSet files;
  std::map<std::string, std::shared_ptr<pending>> pendingMap;
  std::vector<std::string> downloadOrder;
  int64_t reused = 0;
  int64_t assemblyTotal = 0;
  int64_t downloadTotal = 0;

  Report report() const { return Report{0, 0, 0, reused}; }
};

// Phases after the check; each returns the error that ends the update.
Error assemble(updateRun& run);
Error download(const Updater& u, const Context& ctx, std::map<std::string, std::shared_ptr<pending>>& pendingMap,
               const std::vector<std::string>& order, progress& rep);
std::pair<Report, Error> install(updateRun& run);

}  // namespace et
