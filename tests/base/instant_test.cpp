/*
 * Checks how Instant turns RFC 3339 text into Unix seconds, nanoseconds and an offset, and back
 * into text. Tables of fixed values pin down Parse and Format first, along with the texts Parse
 * must refuse. The later tests then use those two functions to build and show the instants they
 * compare. The last test sets the calendar arithmetic against a plain count of 86400 seconds a
 * day.
 */
#include "base/core/instant.h"

#include <gtest/gtest.h>

namespace et {
namespace {

TEST(Instant, ParsesAndFormatsBack) {
  struct Case {
    const char* In;
    int64_t UnixSeconds;
    int32_t Nanos;
    int32_t Offset;
    const char* Out;  // nullptr: same as `in`
  };
  // UnixSeconds is always in UTC, with the offset kept beside it: 19:30:00+01:30 less 5400 seconds
  // is 18:00:00Z, hence 1740852000. Nanos counts forward even before 1970, so one nanosecond
  // before the epoch is -1 second plus 999999999.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, nullptr},
      {"2025-03-01T18:00:00Z", 1740852000, 0, 0, nullptr},
      {"2025-03-01T19:30:00+01:30", 1740852000, 0, 5400, nullptr},
      {"2025-03-01T13:00:00-05:00", 1740852000, 0, -18000, nullptr},
      {"2025-03-01T18:00:00-00:00", 1740852000, 0, 0, "2025-03-01T18:00:00Z"},
      {"2025-03-01T18:00:00+00:00", 1740852000, 0, 0, "2025-03-01T18:00:00Z"},
      {"2025-03-01T18:00:00.5Z", 1740852000, 500000000, 0, nullptr},
      {"2025-03-01T18:00:00.500Z", 1740852000, 500000000, 0, "2025-03-01T18:00:00.5Z"},
      {"2025-03-01T18:00:00.000Z", 1740852000, 0, 0, "2025-03-01T18:00:00Z"},
      {"2025-03-01T18:00:00.000000001Z", 1740852000, 1, 0, nullptr},
      {"2025-03-01T18:00:00.1234567899Z", 1740852000, 123456789, 0, "2025-03-01T18:00:00.123456789Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, nullptr},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, nullptr},
      {"2000-02-29T23:59:59+23:59", 951782459, 0, 86340, nullptr},
      {"0001-01-01T00:00:00Z", Instant::kZeroUnixSeconds, 0, 0, nullptr},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, nullptr},
      {"0000-03-01T00:00:00Z", -62162035200, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto t = Instant::Parse(c.In);
    ASSERT_TRUE(t) << c.In << ": " << t.error().message();
    EXPECT_EQ(t->UnixSeconds, c.UnixSeconds) << c.In;
    EXPECT_EQ(t->Nanos, c.Nanos) << c.In;
    EXPECT_EQ(t->OffsetSeconds, c.Offset) << c.In;
    // Format writes one canonical form, so some texts come back changed: trailing zeros of the
    // fraction go, a zero offset becomes Z, and digits past the ninth are cut rather than rounded
    // (.1234567899 gives .123456789).
    EXPECT_EQ(t->Format(), c.Out ? c.Out : c.In);
  }
}

TEST(Instant, RefusesInvalidTexts) {
  const char* cases[] = {
      "",
      "2025-03-01",
      "2025-03-01T18:00:00",          // no offset
      "2025-03-01t18:00:00Z",         // lower-case separator
      "2025-03-01T18:00:00z",
      "2025-03-01 18:00:00Z",
      "2025-3-01T18:00:00Z",
      "25-03-01T18:00:00Z",
      "+2025-03-01T18:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-02-29T00:00:00Z",          // not a leap year
      "1900-02-29T00:00:00Z",          // century, not a leap year
      "2025-01-01T24:00:00Z",
      "2025-01-01T00:60:00Z",
      "2025-01-01T00:00:60Z",          // no leap seconds
      "2025-01-01T00:00:00.Z",
      "2025-01-01T00:00:00,5Z",
      "2025-01-01T00:00:00+0100",
      "2025-01-01T00:00:00+01",
      "2025-01-01T00:00:00+24:00",
      "2025-01-01T00:00:00+01:60",
      "2025-01-01T00:00:00Z ",
      " 2025-01-01T00:00:00Z",
      "2025-01-01T00:00:00ZZ",
      "2025-01-01T00:00:00+01:00Z",
      "2025-0a-01T00:00:00Z",
  };
  for (const char* c : cases) {
    auto t = Instant::Parse(c);
    EXPECT_FALSE(t) << c;
    if (!t) {
      EXPECT_NE(t.error().message().find("RFC 3339"), std::string::npos);
    }
  }
}

TEST(Instant, ComparesPointsInTimeWhateverTheOffset) {
  // In UTC, paris is the same 18:00:00, later is one nanosecond after it, and earlier is
  // 17:59:59.999. Comparing the local clock readings instead would put paris after utc and earlier
  // hours too soon.
  auto utc = *Instant::Parse("2025-03-01T18:00:00Z");
  auto paris = *Instant::Parse("2025-03-01T19:00:00+01:00");
  auto later = *Instant::Parse("2025-03-01T18:30:00.000000001+00:30");
  auto earlier = *Instant::Parse("2025-03-01T12:59:59.999-05:00");
  EXPECT_TRUE(utc.SamePoint(paris));
  EXPECT_FALSE(utc < paris);
  EXPECT_FALSE(paris < utc);
  EXPECT_TRUE(utc < later);
  EXPECT_TRUE(earlier < utc);
  EXPECT_TRUE(earlier < paris);
  EXPECT_FALSE(later.SamePoint(utc));
  // Each keeps the offset it was written with.
  EXPECT_EQ(paris.Format(), "2025-03-01T19:00:00+01:00");
}

TEST(Instant, ZeroInstant) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  auto parsed = Instant::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_TRUE(zero < *Instant::Parse("1970-01-01T00:00:00Z"));
  // A single nanosecond is enough to stop an instant from being zero, so IsZero can't look at the
  // seconds alone.
  EXPECT_FALSE(Instant::Parse("0001-01-01T00:00:00.000000001Z")->IsZero());
}

TEST(Instant, FromUnixNanosIsUtc) {
  struct Case {
    int64_t Ns;
    const char* Text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'740'852'000'123'000'000, "2025-03-01T18:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    Instant t = Instant::FromUnixNanos(c.Ns);
    EXPECT_EQ(t.OffsetSeconds, 0);
    // Negative counts must round down, not toward zero: -1 ns becomes second -1 with 999999999 ns.
    // INT64_MIN becomes second -9223372037 with 145224192 ns, which is why its text ends in
    // .145224192.
    EXPECT_GE(t.Nanos, 0);
    EXPECT_LT(t.Nanos, 1'000'000'000);
    EXPECT_EQ(t.Format(), c.Text) << c.Ns;
    auto back = Instant::Parse(c.Text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->SamePoint(t)) << c.Text;
  }
}

TEST(Instant, EveryDayOfFourCenturiesRoundTrips) {
  // Walks day by day from 1600 to 2400, through every leap rule, checking the calendar against
  // a simple count.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  auto first = Instant::Parse("1600-01-01T12:00:00Z");
  ASSERT_TRUE(first);
  // Parse supplies only this starting point. From here on secs grows by 86400 a day, independently
  // of the calendar code under test.
  int64_t secs = first->UnixSeconds;
  for (int y = 1600; y < 2400; ++y) {
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    for (int m = 1; m <= 12; ++m) {
      // The bool adds one day to February in leap years: 29 days in 2000, 28 in 1900.
      int days = kDays[m - 1] + (m == 2 && leap);
      for (int d = 1; d <= days; ++d, secs += 86400) {
        std::string text = fmt::format("{:04}-{:02}-{:02}T12:00:00Z", y, m, d);
        Instant t;
        t.UnixSeconds = secs;
        // An assertion rather than an expectation, since one calendar error would otherwise be
        // reported for a large part of the 292194 days.
        ASSERT_EQ(t.Format(), text);
        auto p = Instant::Parse(text);
        ASSERT_TRUE(p) << text;
        ASSERT_EQ(p->UnixSeconds, secs) << text;
      }
      if (m == 2) {
        // The day after the last of February must be refused: the 30th in a leap year, the 29th in
        // others.
        EXPECT_FALSE(Instant::Parse(fmt::format("{:04}-02-{:02}T00:00:00Z", y, days + 1)));
      }
    }
  }
}

}  // namespace
}  // namespace et
