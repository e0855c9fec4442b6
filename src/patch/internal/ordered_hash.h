// The whole-file check of the rebuilt files, taken while their chunks are placed rather than by
// reading every file back before the install. A chunk reaches its staging file already checked
// against its own hash; the file's hash is then taken over its chunks in file order: a chunk
// placed in its turn is hashed from the very buffer that was written, one placed ahead of its
// turn is read back from the staging file when its turn comes. Every byte hashed is thus a byte
// the staging file holds, so a file found right here needs no second reading.
//
// Threads: construction on the update's thread; placed() from the assembly threads and the
// download workers at once; retire() and verdict() once nothing is placed any more.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/core/mutex.h"
#include "patch/internal/file_set.h"
#include "release/hash.h"
#include "release/manifest.h"

namespace et::patch {

class OrderedHashes {
 public:
  enum class Verdict : uint8_t { Unknown, Right, Wrong };

  // Staging file number i of `files` holds rebuilt file i of `rebuild`; both outlive this.
  OrderedHashes(const std::vector<const File*>& rebuild, FileSet& files);

  // A region of a staging file that is now whole and hashed: its write-back can start.
  struct Settled {
    int64_t Off = 0, Len = 0;
  };
  // Runs of settled bytes are handed out in pieces of about this size, and at a file's end.
  static constexpr int64_t kSettleBytes = 8 << 20;

  // Chunk j of rebuilt file n now holds `data`, written and, when `checked`, found to have the
  // chunk's hash; an unchecked chunk is vouched for by the file's hash alone. Each chunk is
  // placed at most once. Returns what this call settled of file n, if anything.
  Settled placed(size_t n, size_t j, std::span<const uint8_t> data, bool checked = true) ET_EXCLUDES(mu_);

  // File n is to be read whole to be checked (its wrong chunks are being placed again): its
  // verdict is Unknown from now on and whatever is placed in it is no longer hashed.
  void retire(size_t n) ET_EXCLUDES(mu_);

  // Right or Wrong once every chunk of file n was placed and hashed; Unknown otherwise (also
  // when a chunk could not be read back), and then the file must be read whole to be checked.
  Verdict verdict(size_t n) const ET_EXCLUDES(mu_);

 private:
  // A file some of whose chunks are placed. Only the thread that set `busy` touches next, off
  // and hasher; the others only mark what they placed.
  struct Open {
    size_t Next = 0;
    int64_t Off = 0;      // of chunk `next`
    int64_t Settled = 0;  // bytes before it already handed out as settled
    std::vector<bool> Done;
    et::Hasher Hasher;
    bool Busy = false;
  };

  const std::vector<const File*>& rebuild_;
  FileSet& files_;
  mutable Mutex mu_;
  std::vector<Verdict> verdicts_ ET_GUARDED_BY(mu_);
  std::vector<bool> retired_ ET_GUARDED_BY(mu_);
  // Only files begun and not finished: a game of many small files never holds one per file.
  std::unordered_map<size_t, std::unique_ptr<Open>> open_ ET_GUARDED_BY(mu_);
};

}  // namespace et::patch
