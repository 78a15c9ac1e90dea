#pragma once
// An instant with the zone offset it was observed or written in, and the RFC 3339
// forms the files and the wire use. The zero value is 0001-01-01T00:00:00Z.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace murkle {

class Time {
 public:
  Time() = default;  // the zero time

  static Time now();            // current instant in the local zone
  static Time nowUTC();
  static Time fromUnix(int64_t seconds, int32_t nanos = 0, int32_t offsetSeconds = 0);
  static Time fromUnixNanos(int64_t nanos);
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  // RFC 3339 with optional fraction (1-9 digits) and "Z" or ±hh:mm. Throws Error.
  static Time parse(std::string_view text);

  bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offsetSeconds() const { return offset_; }
  // Nanoseconds since the epoch; saturates for instants outside ±292 years.
  int64_t unixNanos() const;

  Time utc() const { return withOffset(0); }
  Time local() const;
  Time withOffset(int32_t offsetSeconds) const;
  Time addNanos(int64_t nanos) const;
  Time addSeconds(int64_t s) const { return addNanos(s * 1'000'000'000LL); }

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string rfc3339Nano() const;
  // RFC 3339 to the second.
  std::string rfc3339() const;
  // "15:04:05" in this time's own offset.
  std::string clock() const;

  // Instants compare regardless of offset.
  bool sameInstant(const Time& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  bool before(const Time& o) const {
    return seconds_ < o.seconds_ || (seconds_ == o.seconds_ && nanos_ < o.nanos_);
  }
  bool after(const Time& o) const { return o.before(*this); }
  // Nanoseconds from o to this (this - o), saturating.
  int64_t sinceNanos(const Time& o) const;

  // Equality is instant + offset, as a round trip through text would preserve.
  bool operator==(const Time& o) const = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800LL;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

}  // namespace murkle
