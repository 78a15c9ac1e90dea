/*
 * Time stores an instant as Unix seconds plus nanoseconds in [0, 1e9), with a zone offset used
 * only for display. Civil dates convert to and from day counts through era-based arithmetic.
 * formatTime adds the offset, then splits the result into days and seconds of day with floorDiv so
 * instants before 1970 land on the right day. parse reads fixed-position RFC 3339 fields, checks
 * their ranges, and turns the written wall time into UTC seconds by subtracting the offset.
 * local() asks the C library for the offset in effect at that instant.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"

namespace murkle {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year and the leap
  // day is the last day of the year.
  y -= m <= 2;
  // Rounds toward negative infinity so yoe stays in [0, 399].
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of year from March 1: March 1 gives 0; January 1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080; 4*146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 close the March-based year, so they fall in the next civil year.
  return {y + (m <= 2), m, d};
}

// C++ division truncates toward zero; this floors it. Example: floorDiv(-1, 86400) is 0 - 1 = -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int32_t localOffsetAt(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // If the conversion fails the offset is taken as 0, that is UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string formatTime(const Time& t, bool withFraction) {
  int64_t local = t.unixSeconds() + t.offsetSeconds();
  // Example: local = -1 gives days = -1 and secOfDay = 86399, written as 1969-12-31T23:59:59.
  int64_t days = floorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d, secOfDay / 3600,
                                secOfDay / 60 % 60, secOfDay % 60);
  if (withFraction && t.nanos() != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // A zero offset is always written as "Z", never "+00:00".
  if (t.offsetSeconds() == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offsetSeconds();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Only whole minutes are written: -19800 gives "-05:30"; any leftover seconds of an offset are
    // dropped.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace

Time Time::fromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
  Time t;
  // Normalizes nanos into [0, 1e9) by carrying into seconds: nanos = -1 gives seconds - 1 and
  // 999999999.
  seconds += floorDiv(nanos, 1'000'000'000);
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::fromUnixNanos(int64_t n) {
  return fromUnix(floorDiv(n, 1'000'000'000), static_cast<int32_t>(n - floorDiv(n, 1'000'000'000) * 1'000'000'000));
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return fromUnixNanos(ns);
}

Time Time::nowUTC() { return fromSystem(std::chrono::system_clock::now()); }
// The instant is taken in UTC, then the local offset for that instant is attached.
Time Time::now() { return nowUTC().local(); }

// The offset is looked up for this instant, not for the present, so daylight saving in effect at
// that time applies.
Time Time::local() const { return withOffset(localOffsetAt(seconds_)); }

Time Time::withOffset(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::addNanos(int64_t n) const {
  Time t = *this;
  // Whole seconds of n go straight to seconds_, so only a remainder below 1e9 is added to nanos_.
  // Example: nanos_ 0 and n -1 give totalNanos -1, so seconds drop by 1 and nanos become
  // 999999999.
  int64_t totalNanos = int64_t(nanos_) + n % 1'000'000'000;
  t.seconds_ = seconds_ + n / 1'000'000'000 + floorDiv(totalNanos, 1'000'000'000);
  t.nanos_ = static_cast<int32_t>(totalNanos - floorDiv(totalNanos, 1'000'000'000) * 1'000'000'000);
  return t;
}

int64_t Time::unixNanos() const {
  // Beyond about 9.2e9 seconds, seconds_ * 1e9 would overflow int64, so the result saturates; the
  // extra -1 leaves room for adding nanos_.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (seconds_ > limit) return std::numeric_limits<int64_t>::max();
  if (seconds_ < -limit) return std::numeric_limits<int64_t>::min();
  return seconds_ * 1'000'000'000 + nanos_;
}

int64_t Time::sinceNanos(const Time& o) const {
  int64_t ds = seconds_ - o.seconds_;
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (ds > limit) return std::numeric_limits<int64_t>::max();
  if (ds < -limit) return std::numeric_limits<int64_t>::min();
  // Both nanos fields are in [0, 1e9), so their difference fits without further normalization.
  return ds * 1'000'000'000 + (nanos_ - o.nanos_);
}

std::string Time::rfc3339Nano() const { return formatTime(*this, true); }
std::string Time::rfc3339() const { return formatTime(*this, false); }

std::string Time::clock() const {
  int64_t local = seconds_ + offset_;
  int64_t secOfDay = local - floorDiv(local, 86400) * 86400;
  return fmt::format("{:02d}:{:02d}:{:02d}", secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
}

Time Time::parse(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return errorf("parsing time \"{}\": {}", s, why);
  };
  auto digits = [&](size_t pos, size_t n) -> int {
    // Also reached when the text is shorter than the fixed layout, hence "truncated".
    if (pos + n > s.size()) throw fail("extra text or truncated value");
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') throw fail("cannot parse as RFC 3339");
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto expect = [&](size_t pos, char c) {
    // Only the date-time separator also accepts lower case.
    if (pos >= s.size() || (s[pos] != c && !(c == 'T' && s[pos] == 't'))) {
      throw fail("cannot parse as RFC 3339");
    }
  };
  int year = digits(0, 4);
  expect(4, '-');
  int month = digits(5, 2);
  expect(7, '-');
  int day = digits(8, 2);
  expect(10, 'T');
  int hour = digits(11, 2);
  expect(13, ':');
  int minute = digits(14, 2);
  expect(16, ':');
  int second = digits(17, 2);
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // The digits are counted before conversion, so more than nine fail here instead of overflowing
    // int.
    if (n == 0 || n > 9) throw fail("fractional second out of range");
    nanos = digits(start, n);
    // Scales to nanoseconds: ".5" reads 5 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos >= s.size()) throw fail("missing time zone");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(pos + 1, 2);
    expect(pos + 3, ':');
    int om = digits(pos + 4, 2);
    if (oh > 23 || om > 59) throw fail("time zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
    // Skips the sign, two hour digits, the colon and two minute digits.
    pos += 6;
  } else {
    throw fail("cannot parse as RFC 3339");
  }
  if (pos != s.size()) throw fail("extra text");
  // February is listed as 29; the leap test below narrows it to 28 in common years.
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) throw fail("month out of range");
  // Example: 1900-02-29 fails because 1900 is divisible by 100 but not by 400; 2000-02-29 passes.
  if (day < 1 || day > mdays[month - 1] || (month == 2 && !leap && day > 28)) throw fail("day out of range");
  if (hour > 23) throw fail("hour out of range");
  if (minute > 59) throw fail("minute out of range");
  if (second > 59) throw fail("second out of range");
  int64_t secs = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
  // Example: "1970-01-01T01:00:00+01:00" gives secs 3600, stored as instant 0 with offset 3600.
  return fromUnix(secs - offset, nanos, offset);
}

}  // namespace murkle
