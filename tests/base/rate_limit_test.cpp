#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/rate_limit.h"

namespace et {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimit, ParsesRatesInBytesPerSecond) {
  const std::pair<const char*, int64_t> good[] = {
      {"1", 1}, {"1048576", 1048576}, {"800k", 800 * 1024}, {"800K", 800 * 1024},
      {"5M", 5 << 20}, {"5m", 5 << 20}, {"2G", 2LL << 30},
  };
  for (auto [text, want] : good) {
    auto r = ParseRate(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
  for (const char* text : {"", "0", "0k", "k", "-5M", "1.5M", "5MB", "5 M", " 5M", "5T", "0x10", "99999999999G",
                           "9999999999999999999"})
    EXPECT_FALSE(ParseRate(text)) << Quote(text);
}

// Several transfers drawing pieces at once, each using its piece when the limiter lets it and
// asking for the next one right after, as the download workers do: the bytes used over every
// 5 s window stay within a tenth of the rate, also from the start.
TEST(RateLimit, ParallelTransfersShareOneRate) {
  constexpr int64_t kRate = 1 << 20;
  for (int workers : {1, 3, 8}) {
    for (int64_t piece : {int64_t{1000}, int64_t{16384}, int64_t{300000}}) {
      RateLimiter limit(kRate);
      const Clock::time_point t0{};
      std::vector<Clock::time_point> ready(workers, t0);
      std::vector<std::pair<double, int64_t>> used;  // (seconds from t0, bytes)
      while (true) {
        auto next = std::ranges::min_element(ready);
        if (*next - t0 > 60s) break;
        auto wait = limit.Reserve(piece, *next);
        *next += wait;
        used.emplace_back(std::chrono::duration<double>(*next - t0).count(), piece);
        // Receiving the piece itself takes a moment on a fast line.
        *next += 1ms;
      }
      std::ranges::sort(used);
      std::vector<int64_t> perTenth(600);
      for (auto [t, n] : used)
        if (t < 60) perTenth[static_cast<size_t>(t * 10)] += n;
      for (size_t start = 0; start + 50 <= perTenth.size(); ++start) {
        int64_t sum = 0;
        for (size_t k = start; k < start + 50; ++k) sum += perTenth[k];
        EXPECT_LE(sum, kRate * 5 * 11 / 10) << workers << " workers, pieces of " << piece << ", window at " << start;
        EXPECT_GE(sum, kRate * 5 * 9 / 10) << workers << " workers, pieces of " << piece << ", window at " << start;
      }
    }
  }
}

TEST(RateLimit, AnIdleSpellSavesNoMoreThanATenthOfASecond) {
  RateLimiter limit(1000);
  const Clock::time_point t0{};
  EXPECT_EQ(limit.Reserve(100, t0), 0ns);        // the bucket starts full
  EXPECT_EQ(limit.Reserve(100, t0), 100ms);      // then each byte waits its turn
  EXPECT_EQ(limit.Reserve(100, t0), 200ms);      // behind the ones promised before it
  // After a minute of nothing, only the bucket's tenth of a second is there at once.
  EXPECT_EQ(limit.Reserve(100, t0 + 60s), 0ns);
  EXPECT_EQ(limit.Reserve(1000, t0 + 60s), 1s);
  // A clock read late by another thread takes nothing back.
  EXPECT_EQ(limit.Reserve(0, t0 + 59s), 1s);
}

}  // namespace
}  // namespace et
