// The shared download speed limit.
#include "base/core/rate_limit.h"

#include <algorithm>
#include <limits>

namespace et {

// A rate below 1 is raised to 1, so Reserve never divides by zero. The initialisers rely on the
// declaration order: burst_ is computed from rate_, and tokens_ from burst_.
RateLimiter::RateLimiter(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(1, bytesPerSecond)), burst_(static_cast<double>(rate_) / 10), tokens_(burst_) {}

std::chrono::nanoseconds RateLimiter::Reserve(int64_t n, Clock::time_point now) {
  MutexLock lock(mu_);
  if (!started_) {
    started_ = true;
    stamp_ = now;
  }
  // Take reads the clock before the lock is held, so a caller can arrive with a `now` older than
  // stamp_. It then gets no refill, and stamp_ never moves back, which would credit the same span
  // twice.
  if (now > stamp_) {
    double elapsed = std::chrono::duration<double>(now - stamp_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * static_cast<double>(rate_));
    stamp_ = now;
  }
  // The balance may go below zero, and that debt is the queue. At 1000 bytes/s the full bucket
  // holds 100: charging 600 leaves -500 and returns 0.5 s, and another 600 at the same instant
  // leaves -1100 and returns 1.1 s.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / static_cast<double>(rate_) * 1e9));
}

Status RateLimiter::Take(const Context& ctx, int64_t n) {
  auto wait = Reserve(n, Clock::now());
  if (wait.count() > 0 && ctx.WaitFor(wait)) return Fail(ctx.Err());
  return {};
}

Result<int64_t> ParseRate(std::string_view text) {
  auto bad = [&] {
    return Fail(Errorf("{} is not a rate: bytes per second, a whole number, with k, M or G after it or not (800k, 5M)",
                       Quote(text)));
  };
  int64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k': case 'K': unit = 1LL << 10; break;
      case 'm': case 'M': unit = 1LL << 20; break;
      case 'g': case 'G': unit = 1LL << 30; break;
      default: break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  // Eighteen digits stay below 10^18, so the accumulation below cannot overflow an int64. A lone
  // "k" has no digits left and is refused here.
  if (digits.empty() || digits.size() > 18) return bad();
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  // Dividing the maximum by the unit tests the product without computing it, since a signed
  // overflow would be undefined.
  if (n == 0 || n > std::numeric_limits<int64_t>::max() / unit) return bad();
  return n * unit;
}

}  // namespace et
