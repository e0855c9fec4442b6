// A download speed limit: one token bucket that every transfer under the limit draws from, so
// that parallel downloads share one rate instead of each having it. A transfer pays for its
// body before it asks for it: bytes the line carries are then never ahead of the limit, whereas
// pacing the reading would leave every worker's next body already pushed into the buffers of
// the line, as much again as the workers hold in flight.
//
// Threads: safe for concurrent use; the download workers call Reserve and Take at once, each on
// its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/mutex.h"

namespace et {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytesPerSecond` must be positive. The bucket starts full and holds a tenth of a second of
  // the rate, so a burst after a pause stays small beside any window of a few seconds.
  explicit RateLimiter(int64_t bytesPerSecond);

  // Charges `n` bytes at `now` and returns how long the caller must wait before using them:
  // zero while the bucket covers them. Charges are served in the order they are made, so
  // transfers waiting at once share the rate; the bytes used over any span T are at most
  // rate × T plus the bucket.
  std::chrono::nanoseconds Reserve(int64_t n, Clock::time_point now) ET_EXCLUDES(mu_);

  // Reserve at the present moment, then the wait on the calling thread; the context's error when
  // it is cancelled meanwhile (the bytes stay charged).
  Status Take(const Context& ctx, int64_t n) ET_EXCLUDES(mu_);

  int64_t rate() const { return rate_; }

 private:
  const int64_t rate_;
  const double burst_;
  Mutex mu_;
  double tokens_ ET_GUARDED_BY(mu_);  // negative: bytes already promised to waiting callers
  Clock::time_point stamp_ ET_GUARDED_BY(mu_);
  bool started_ ET_GUARDED_BY(mu_) = false;
};

// Reads a rate in bytes per second: a whole number, optionally followed by k, M or G (also in
// lower or upper case) for 1024, 1024² and 1024³, as "800k" or "5M". Zero, a negative number,
// a fraction or anything else is an error whose text says what is expected.
Result<int64_t> ParseRate(std::string_view text);

}  // namespace et
