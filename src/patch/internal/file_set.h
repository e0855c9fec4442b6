// The files of one update: the staging files it rebuilds and the local files it copies chunks
// from, opened on demand through a small cache.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/files/folder.h"
#include "base/files/paths.h"
#include "base/core/mutex.h"
#include "release/manifest.h"

namespace et::patch {

// The files of one update: staging files and local sources. Handles are opened on demand and
// kept in a small cache, so a game of many thousand files never holds more than a few dozen
// descriptors (a per-process limit of 1024 is common); a file is reopened only after it fell
// out of the cache. Paths are relative to the game folder and opened without following links.
// Safe for concurrent use: the download workers write through it.
class FileSet {
 public:
  explicit FileSet(const Folder& game, size_t maxOpen = 64) : game_(game), maxOpen_(maxOpen) {}

  // Creates or reuses the staging file at `path` with length `size` (never truncated on open).
  // Returns its number, which ChunkDest entries carry.
  Result<size_t> create(const std::string& path, int64_t size);
  // The handle of staging file `n`, open for reading and writing.
  Result<std::shared_ptr<OsFile>> staging(size_t n);
  // The read-only handle of a local file.
  Result<std::shared_ptr<OsFile>> source(const std::string& path);
  // The bytes of chunk `c` at `off` of a local file, into `buf`, checked against the chunk's hash
  // ("morceau local modifié") unless `check` is false.
  Status readChunk(const std::string& path, int64_t off, const Chunk& c, std::vector<uint8_t>& buf,
                   bool check = true);
  // Writes `data` at `off` of staging file `n`.
  Status writeAt(size_t n, std::span<const uint8_t> data, int64_t off);
  // Starts writing back a region of staging file `n` to the disk, without waiting for it.
  void startWriteback(size_t n, int64_t off, int64_t len);
  // Closes every handle; staging numbers are void afterwards.
  void closeAll();

 private:
  Result<std::shared_ptr<OsFile>> open(const std::string& path, OsFile::Mode mode) ET_EXCLUDES(mu_);

  struct Entry {
    std::string Path;
    std::shared_ptr<OsFile> File;
  };
  const Folder& game_;
  const size_t maxOpen_;
  Mutex mu_;
  std::list<Entry> recent_ ET_GUARDED_BY(mu_);  // most recently used first
  std::map<std::string, std::list<Entry>::iterator> byPath_ ET_GUARDED_BY(mu_);
  std::vector<std::string> staging_ ET_GUARDED_BY(mu_);
};

// The chunk-size bytes at `off` of `f`, checked against the chunk's hash.
Result<std::vector<uint8_t>> readChecked(const OsFile& f, int64_t off, const Chunk& c);
// The same into `buf`, which a caller reads chunk after chunk through: no allocation, no
// clearing, no new pages for each chunk.
Status readChecked(const OsFile& f, int64_t off, const Chunk& c, std::vector<uint8_t>& buf);

}  // namespace et::patch
