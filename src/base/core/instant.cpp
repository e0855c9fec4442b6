/*
 * Converts between RFC 3339 text, Unix nanoseconds and an instant held as UTC seconds, nanoseconds
 * and a UTC offset. Parse checks the fields, counts days from the civil date and subtracts the
 * offset; Format adds the offset back and reverses the day count, so the local time as written is
 * restored. Nanos counts forward from UnixSeconds, also before 1970. Both directions rely on
 * division that rounds down, which keeps dates before 1970 right.
 */
#include "base/core/instant.h"

namespace et {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero; one is subtracted when the signs differ and a remainder
// exists. FloorDiv(-1, 86400) is -1, so the second before 1970 falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, which puts the leap day last. 1970-01-01 becomes year 1969, day
  // 306: era 4, yoe 369, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year.
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `*i`.
bool Digits(std::string_view s, size_t* i, size_t n, int* out) {
  // On failure neither `*i` nor `*out` changes. `*i` must not exceed the text's size, or the
  // unsigned subtraction wraps.
  if (s.size() - *i < n) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

}  // namespace

Result<Instant> Instant::Parse(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("instant RFC 3339 invalide : {}", Quote(text))); };
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, &i, 4, &year) || !Expect(text, &i, '-') || !Digits(text, &i, 2, &month) ||
      !Expect(text, &i, '-') || !Digits(text, &i, 2, &day) || !Expect(text, &i, 'T') ||
      !Digits(text, &i, 2, &hour) || !Expect(text, &i, ':') || !Digits(text, &i, 2, &minute) ||
      !Expect(text, &i, ':') || !Digits(text, &i, 2, &second))
    return bad();
  // The month is checked first because DaysInMonth uses it as an array index. A leap second,
  // written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return bad();

  int32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    // The weight of the first decimal: ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000. It
    // reaches 0 after nine digits.
    int64_t scale = 100'000'000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are below a nanosecond: dropped.
      if (scale > 0) nanos += static_cast<int32_t>((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }

  int32_t offset = 0;
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!Digits(text, &i, 2, &oh) || !Expect(text, &i, ':') || !Digits(text, &i, 2, &om) || oh > 23 || om > 59)
      return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != text.size()) return bad();

  Instant t;
  // The fields are local time, so the offset is subtracted: 1970-01-01T01:00:00+01:00 gives 3600 -
  // 3600 = 0.
  t.UnixSeconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.Nanos = nanos;
  t.OffsetSeconds = offset;
  return t;
}

Instant Instant::FromUnixNanos(int64_t ns) {
  Instant t;
  // Remainder first: seconds * 1e9 can overflow for the most negative ns.
  int64_t rem = ns % 1'000'000'000;
  // A negative remainder borrows one second: -1 ns becomes second -1 with 999999999 nanoseconds.
  t.UnixSeconds = ns / 1'000'000'000 - (rem < 0);
  t.Nanos = static_cast<int32_t>(rem < 0 ? rem + 1'000'000'000 : rem);
  t.OffsetSeconds = 0;
  return t;
}

std::string Instant::Format() const {
  int64_t local = UnixSeconds + OffsetSeconds;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  std::string out = year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, secs / 3600, secs / 60 % 60, secs % 60);
  // A nonzero value has a nonzero digit, so the trimming loop stops before the string is empty:
  // 250000000 prints as ".25".
  if (Nanos != 0) {
    std::string frac = fmt::format("{:09}", Nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // A zero offset prints as "Z", so text parsed with "+00:00" comes back in that form.
  if (OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int32_t abs = OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds;
    out += fmt::format("{}{:02}:{:02}", OffsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

}  // namespace et
