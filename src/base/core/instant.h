// An instant as RFC 3339 text carries it: a point in time plus the offset it was written with,
// so that it can be written back the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace et {

struct Instant {
  // Seconds of 0001-01-01T00:00:00Z since the Unix epoch: the zero instant.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t UnixSeconds = kZeroUnixSeconds;
  int32_t Nanos = 0;           // 0..999,999,999
  int32_t OffsetSeconds = 0;  // east of UTC; 0 is written "Z"

  // RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
  static Result<Instant> Parse(std::string_view text);
  static Instant FromUnixNanos(int64_t ns);

  // RFC 3339 with the instant's own offset, fraction only as long as needed (at most 9 digits).
  std::string Format() const;
  bool IsZero() const { return UnixSeconds == kZeroUnixSeconds && Nanos == 0; }

  // Comparisons are between points in time, whatever the written offsets.
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.UnixSeconds != b.UnixSeconds ? a.UnixSeconds < b.UnixSeconds : a.Nanos < b.Nanos;
  }
  bool SamePoint(const Instant& o) const { return UnixSeconds == o.UnixSeconds && Nanos == o.Nanos; }
};

}  // namespace et
