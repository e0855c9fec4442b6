// Puts the distinct chunks of a release into the store on all cores: each chunk not already
// there (or there but damaged) is compressed, proved to decode back to itself, and written once
// under its ChunkKey. A chunk already in the store and intact is reused as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/core/context.h"
#include "release/digest.h"
#include "base/core/error.h"
#include "store.h"
#include "base/core/mutex.h"
#include "base/core/work_queue.h"

namespace et {

struct ChunkTotals {
  int64_t Written = 0;        // chunks compressed and written by this run
  int64_t Reused = 0;         // chunks found intact in the store
  int64_t Repaired = 0;       // of the written ones: a damaged object was there and got replaced
  int64_t ContentBytes = 0;  // decoded bytes of all distinct chunks
  int64_t StoredBytes = 0;   // stored bytes of all distinct chunks
  int64_t WrittenBytes = 0;  // stored bytes written by this run
};

class ChunkWriter {
 public:
  // `threads` workers, each compressing at `level`. `on_done` gets the content size of every
  // finished chunk, from the worker threads.
  ChunkWriter(const StoreDir& store, int level, int threads, Context ctx, std::function<void(int64_t)> on_done);
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues a chunk unless one with this hash was already added; blocks while the workers are
  // behind. False once a failure stopped the writer (Finish returns it). One producer thread.
  bool Add(const Digest& hash, std::span<const uint8_t> content);

  // Waits for every queued chunk and stops the workers; the first failure, if any.
  Status Finish();

  // After a successful Finish: the stored size of every added chunk, by hash.
  int64_t StoredSize(const Digest& hash) const ET_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stored_.at(hash);
  }
  ChunkTotals totals() const ET_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return totals_;
  }

 private:
  struct Job {
    Digest Hash;
    std::vector<uint8_t> Content;
  };
  void work(int level);
  Status put(class Compressor& comp, const Job& job);
  void fail(Error err) ET_EXCLUDES(mu_);

  const StoreDir& store_;
  Context ctx_;
  std::function<void(int64_t)> on_done_;
  WorkQueue<Job> queue_;
  std::vector<std::thread> workers_;
  std::unordered_set<Digest, DigestHash> added_;  // producer thread only

  // The workers' results.
  mutable Mutex mu_;
  std::unordered_map<Digest, int64_t, DigestHash> stored_ ET_GUARDED_BY(mu_);
  ChunkTotals totals_ ET_GUARDED_BY(mu_);
  Error error_ ET_GUARDED_BY(mu_);
  std::atomic<bool> failed_{false};
};

}  // namespace et
