// Internal working data of one Update call, shared by its four phases: check (update.cpp),
// assembly (assemble.cpp), download (download.cpp) and install (install.cpp).
#pragma once

#include <list>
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

// The files of one update: staging files and local sources. Handles are opened on demand and
// kept in a small cache, so a game of many thousand files never holds more than a few dozen
// descriptors (a per-process limit of 1024 is common); a file is reopened only after it fell
// out of the cache. Safe for concurrent use: the download workers write through it.
class fileSet {
 public:
  explicit fileSet(size_t maxOpen = 64) : maxOpen_(maxOpen) {}

  // Creates or reuses the staging file at `path` with length `size` (never truncated on open).
  // Returns its number, which chunkDest entries carry.
  Result<size_t> create(const std::string& path, int64_t size);
  // The handle of staging file `n`, open for reading and writing.
  Result<std::shared_ptr<OsFile>> staging(size_t n);
  // The read-only handle of a local file.
  Result<std::shared_ptr<OsFile>> source(const std::string& path);
  // Copies one chunk from a local file into staging file `dest` after checking its hash
  // ("morceau local modifié").
  Status copyChunk(const std::string& sourcePath, int64_t sourceOff, size_t dest, int64_t destOff, const Chunk& c);
  // Writes `data` at `off` of staging file `n`.
  Status writeAt(size_t n, std::span<const uint8_t> data, int64_t off);
  void closeAll();

 private:
  Result<std::shared_ptr<OsFile>> open(const std::string& path, OsFile::Mode mode);

  struct entry {
    std::string path;
    std::shared_ptr<OsFile> file;
  };
  const size_t maxOpen_;
  std::mutex mu_;
  std::list<entry> recent_;  // most recently used first
  std::map<std::string, std::list<entry>::iterator> byPath_;
  std::vector<std::string> staging_;
};

// Whether the chunk-size bytes at `off` hash to the chunk's hash.
bool regionMatches(const OsFile& f, int64_t off, const Chunk& c);

struct chunkDest {
  size_t file = 0;  // staging file number in the file set
  int64_t off = 0;
};

struct pending {
  Chunk chunk;
  std::vector<chunkDest> dests;
};

// Hashes the files at `paths` on several threads; the results come back in list order, so
// what a caller builds from them is exactly what one thread hashing in order would build.
std::vector<Result<std::string>> hashAll(const Context& ctx, const std::vector<std::string>& paths, progress& rep);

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
               const std::vector<std::string>& order, progress& rep, fileSet& files);
std::pair<Report, Error> install(updateRun& run);

}  // namespace et
