/*
 * Passes each new chunk from Add through a bounded queue to worker threads, where put looks in the
 * store, then compresses and writes if needed. The workers share the results under one mutex,
 * which they do not hold while compressing. The first failure is kept for Finish, makes Add return
 * false and abandons the queue.
 */
#include "chunk_writer.h"

#include "compress.h"
#include "release/codec.h"
#include "release/manifest.h"

namespace et {

ChunkWriter::ChunkWriter(const StoreDir& store, int level, int threads, Context ctx,
                         std::function<void(int64_t)> on_done)
    : store_(store), ctx_(std::move(ctx)), on_done_(std::move(on_done)), queue_(2 * static_cast<size_t>(threads)) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this, level] { work(level); });
}

// Covers a writer dropped without Finish: destroying a thread that is still joinable would end the
// program. After Finish there is nothing left to join.
ChunkWriter::~ChunkWriter() {
  queue_.Abandon();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

bool ChunkWriter::Add(const Digest& hash, std::span<const uint8_t> content) {
  if (failed_) return false;
  if (!added_.insert(hash).second) return true;
  // Copies the bytes, because a worker reads them after Add has returned and the caller's span may
  // be gone.
  return queue_.Push(Job{hash, std::vector<uint8_t>(content.begin(), content.end())});
}

Status ChunkWriter::Finish() {
  queue_.Close();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  MutexLock lock(mu_);
  if (error_) return Fail(error_);
  return {};
}

void ChunkWriter::fail(Error err) {
  MutexLock lock(mu_);
  // Later failures are dropped, so Finish reports the one that came first.
  if (!error_) error_ = std::move(err);
  failed_ = true;
  queue_.Abandon();
}

void ChunkWriter::work(int level) {
  Compressor comp(level);
  while (auto job = queue_.Pop()) {
    if (ctx_.Done()) return fail(ctx_.Err());
    if (auto s = put(comp, *job); !s) return fail(s.error());
    if (on_done_) on_done_(static_cast<int64_t>(job->Content.size()));
  }
}

Status ChunkWriter::put(Compressor& comp, const Job& job) {
  Chunk c{job.Hash, static_cast<int64_t>(job.Content.size()), 0};
  std::string key = ChunkKey(job.Hash);
  auto existing = store_.Get(key);
  if (!existing) return Fail(existing.error());
  bool damaged = false;
  if (*existing) {
    // Being present is not enough: only an object that decodes is reused.
    if (DecodeChunk(**existing, c)) {
      MutexLock lock(mu_);
      int64_t stored = static_cast<int64_t>((*existing)->size());
      stored_[job.Hash] = stored;
      ++totals_.Reused;
      totals_.ContentBytes += c.Size;
      totals_.StoredBytes += stored;
      return {};
    }
    damaged = true;  // replaced below by a sound object
  }
  auto packed = comp.Compress(job.Content);
  if (!packed) return Fail(Wrapf(packed.error(), "{}: {}", key, packed.error()));
  c.Stored = static_cast<int64_t>(packed->size());
  // Proves the object with the launcher's own decoder before anyone can fetch it.
  if (auto back = DecodeChunk(*packed, c); !back)
    return Fail(Wrapf(back.error(), "{}: the compressed chunk does not decode back: {}", key, back.error()));
  if (auto s = store_.Put(key, *packed, false); !s) return s;
  MutexLock lock(mu_);
  stored_[job.Hash] = c.Stored;
  ++totals_.Written;
  // A repaired chunk counts as written too, so Written + Reused is the number of distinct chunks
  // stored.
  if (damaged) ++totals_.Repaired;
  totals_.ContentBytes += c.Size;
  totals_.StoredBytes += c.Stored;
  totals_.WrittenBytes += c.Stored;
  return {};
}

}  // namespace et
