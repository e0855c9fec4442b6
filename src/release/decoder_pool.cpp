/*
 * Keeps the decompression contexts in a mutex-guarded free list; a taker blocks while it is empty
 * and each return wakes one waiter.
 */
#include "release/decoder_pool.h"

#include <algorithm>
#include <cstdlib>

namespace et {

DecoderPool::DecoderPool(int contexts, int windowLogMax) {
  MutexLock lock(mu_);
  // At least one context is created, or every Acquire would wait forever.
  for (int i = 0; i < std::max(contexts, 1); ++i) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (!d) std::abort();
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLogMax);
    free_.push_back(d);
  }
}

ZSTD_DCtx* DecoderPool::Acquire() {
  MutexLock lock(mu_);
  while (free_.empty()) lock.wait(cv_);
  ZSTD_DCtx* d = free_.back();
  free_.pop_back();
  return d;
}

void DecoderPool::Release(ZSTD_DCtx* d) {
  {
    MutexLock lock(mu_);
    free_.push_back(d);
  }
  cv_.notify_one();
}

}  // namespace et
