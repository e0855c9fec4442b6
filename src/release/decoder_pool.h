// A fixed pool of Zstandard decoding contexts, one per logical processor at creation: a call
// takes a free context or waits for one, which bounds both concurrency and decoding memory.
// The chunk codec and the delta codec each keep one, with their own window limit.
//
// Threads: Lease may be taken from any thread; the pool lives until the process ends.
#pragma once

#include <zstd.h>

#include <condition_variable>
#include <vector>

#include "base/core/mutex.h"

namespace et {

class DecoderPool {
 public:
  // `windowLogMax` bounds the window any context may take. Single-pass decoding ignores it,
  // which is why callers check frame headers by hand first; it keeps a context from ever
  // growing past it.
  DecoderPool(int contexts, int windowLogMax);
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  // One context for the lease's scope.
  class Lease {
   public:
    explicit Lease(DecoderPool& pool) : pool_(pool), ctx_(pool.Acquire()) {}
    ~Lease() { pool_.Release(ctx_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ZSTD_DCtx* get() const { return ctx_; }

   private:
    DecoderPool& pool_;
    ZSTD_DCtx* ctx_;
  };

 private:
  ZSTD_DCtx* Acquire() ET_EXCLUDES(mu_);
  void Release(ZSTD_DCtx* d) ET_EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  std::vector<ZSTD_DCtx*> free_ ET_GUARDED_BY(mu_);
};

}  // namespace et
