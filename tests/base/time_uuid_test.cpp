/*
 * Tests Time and Uuid. Time parses RFC 3339 text, keeps the offset it was given, prints fractions
 * with trailing zeros dropped, compares either as an instant or together with its offset, and can
 * add nanoseconds. Uuid accepts several input forms that all print one lower-case hyphenated text,
 * rejects malformed text, generates random version 4 values, and has an all-zero nil value.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"

namespace murkle {
namespace {

TEST(Time, ZeroTimeFormsAndParses) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  // The zero Time is the first instant of year 1, UTC.
  EXPECT_EQ(zero.rfc3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z").isZero());
}

TEST(Time, RoundTripsKeepOffsetAndDropTrailingZeros) {
  struct Case {
    const char* in;
    const char* nano;
    const char* utcNano;
  } cases[] = {
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T12:00:00.500000000Z", "2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.5Z"},
      {"2024-02-29T23:59:59.123456789-05:30", "2024-02-29T23:59:59.123456789-05:30", "2024-03-01T05:29:59.123456789Z"},
      {"1969-12-31T23:59:59.000000001Z", "1969-12-31T23:59:59.000000001Z", "1969-12-31T23:59:59.000000001Z"},
      {"2026-12-15t08:00:00z", "2026-12-15T08:00:00Z", "2026-12-15T08:00:00Z"},
  };
  // Each case checks the printed form with the original offset, the UTC form, and that printing
  // and parsing back gives an equal Time.
  for (const auto& c : cases) {
    Time t = Time::parse(c.in);
    EXPECT_EQ(t.rfc3339Nano(), c.nano) << c.in;
    EXPECT_EQ(t.utc().rfc3339Nano(), c.utcNano) << c.in;
    EXPECT_TRUE(Time::parse(t.rfc3339Nano()) == t) << c.in;
  }
  // rfc3339 drops the fraction without rounding, so .75 does not round up to the next second.
  EXPECT_EQ(Time::parse("2024-05-01T12:00:00.75Z").rfc3339(), "2024-05-01T12:00:00Z");
}

TEST(Time, RejectsMalformedText) {
  // The bad cases are: a date alone, no zone, month 13, 29 February in the non-leap 2023, hour 24,
  // a dot with no digits, ten fraction digits, trailing text, and an offset without a colon.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00.1234567891Z",
                          "2024-05-01T12:00:00Zjunk", "2024-05-01T12:00:00+0200"}) {
    EXPECT_THROW(Time::parse(bad), Error) << bad;
  }
}

TEST(Time, InstantComparisonIgnoresOffset) {
  Time a = Time::parse("2024-05-01T12:00:00+02:00");
  Time b = Time::parse("2024-05-01T10:00:00Z");
  EXPECT_TRUE(a.sameInstant(b));
  // == also compares the offset, so the same instant at +02:00 and at Z is not equal.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(b.before(b.addNanos(1)));
  EXPECT_EQ(b.addNanos(1'500'000'000).sinceNanos(b), 1'500'000'000);
  // Subtracting 1ns from a whole second moves back to the previous second's .999999999.
  EXPECT_EQ(b.addNanos(-1).rfc3339Nano(), "2024-05-01T09:59:59.999999999Z");
}

TEST(Uuid, ParsesEveryAcceptedFormToOneCanonicalText) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper case, braces, a urn:uuid: prefix and the 32-digit form without hyphens all give the
  // canonical text.
  for (const char* in : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                         "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                         "6ba7b8109dad11d180b400c04fd430c8"}) {
    EXPECT_EQ(Uuid::parse(in).str(), canonical) << in;
  }
}

TEST(Uuid, RejectsMalformedText) {
  // The bad cases are one digit short, a wrong separator, and a non-hex digit.
  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_THROW(Uuid::parse(bad), Error) << bad;
  }
  try {
    Uuid::parse("");
  } catch (const Error& e) {
    // The length error gives the input length, here 0.
    EXPECT_STREQ(e.what(), "invalid UUID length: 0");
  }
}

TEST(Uuid, NewV4IsRandomVersion4AndNilIsZeros) {
  Uuid a = Uuid::newV4(), b = Uuid::newV4();
  EXPECT_NE(a, b);
  // Index 14 is the version digit just after the second hyphen, and index 19 holds the variant,
  // which must be one of 8, 9, a or b.
  EXPECT_EQ(a.str()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.str()[19]), std::string::npos);
  EXPECT_TRUE(Uuid().isNil());
  EXPECT_EQ(Uuid().str(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace murkle
