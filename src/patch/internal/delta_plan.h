// What an update plans to rebuild from chunk deltas, and what came of it. Filled by the assembly
// step (planDeltas, delta_source.h) and read by the download workers; see delta_source.h.
//
// Threads: a DeltaPlan is written once on the update's thread, before the workers start, and
// only read afterwards. DeltaTally is shared by the workers and locks for itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/core/mutex.h"
#include "release/delta_index.h"

namespace et::patch {

// Where one base chunk can be read: a local file (a manifest's path, which outlives the update)
// or, when `path` is null, a region of a staging file already holding the chunk.
struct BaseAt {
  const std::string* Path = nullptr;
  size_t Staging = 0;
  int64_t Off = 0;
  int64_t Size = 0;  // the chunk's size as the manifest that lists it gives it
};

// The delta chosen for one missing chunk and where each of its bases lies, in the entry's order.
struct DeltaPlan {
  DeltaEntry Entry;
  std::vector<BaseAt> Bases;
};

// After this many deltas that failed (missing, damaged, rebuilding something else, or against a
// base that does not read back), the rest of the update fetches whole chunks: a broken or
// hostile index costs no more than that.
inline constexpr int kMaxDeltaFailures = 16;

// The counts of one update's deltas.
class DeltaTally {
 public:
  void used(int64_t deltaBytes, int64_t chunkBytes) {
    used_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(deltaBytes, std::memory_order_relaxed);
    replaced_.fetch_add(chunkBytes, std::memory_order_relaxed);
  }
  // A chunk fetched whole after all, `extraBytes` beyond what was planned for it. `why` counts
  // towards closing deltas, and is kept, when the delta failed (not when deltas were closed
  // already).
  void fellBack(int64_t extraBytes, const Error& why, bool failed) {
    fellBack_.fetch_add(1, std::memory_order_relaxed);
    extra_.fetch_add(extraBytes, std::memory_order_relaxed);
    if (!failed) return;
    failed_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lock(mu_);
    if (!firstFailure_) firstFailure_ = why;
  }
  // Whether deltas are still worth trying.
  bool open() const { return failed_.load(std::memory_order_relaxed) < kMaxDeltaFailures; }

  int usedCount() const { return used_.load(); }
  int64_t usedBytes() const { return bytes_.load(); }
  int64_t replacedBytes() const { return replaced_.load(); }
  int fallbackCount() const { return fellBack_.load(); }
  int64_t extraBytes() const { return extra_.load(); }
  Error firstFailure() {
    MutexLock lock(mu_);
    return firstFailure_;
  }

 private:
  std::atomic<int> used_{0}, fellBack_{0}, failed_{0};
  std::atomic<int64_t> bytes_{0}, replaced_{0}, extra_{0};
  Mutex mu_;
  Error firstFailure_ ET_GUARDED_BY(mu_);
};

}  // namespace et::patch
