/*
 * Tests parseDuration and formatDuration against Go-style duration text: an optional sign, then
 * one or more number-and-unit pairs that are added together, with exact int64 nanosecond bounds.
 * Rejected text must give the exact messages listed, and every formatted value must parse back to
 * the same duration.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"

namespace murkle {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The int64 nanosecond limits mark the edges where parsing must still succeed exactly and one step
// further must fail.
constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};

TEST(Duration, ParsesGoSyntax) {
  // Units may come in any order and their values are added: "10.5s4m" is 4min + 10.5s. Fractions
  // are scaled by their unit, so "1.5h" is 90min and ".5s" is 500ms. Both the micro sign and Greek
  // mu spell microseconds. The two kMin cases show that the negative limit, one larger in size
  // than kMax, is accepted.
  const std::vector<std::pair<std::string, nanoseconds>> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"+5s", 5s},
      {"-1m", -1min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"300ms", 300ms},
      {"10ns", 10ns},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},  // micro sign
      {"2\xCE\xBCs", 2us},  // Greek mu
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseDuration(text), want) << text;
  }
}

TEST(Duration, RejectsBadTextWithGoMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5q", R"(time: unknown unit "q" in duration "5q")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "2\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"\"1s\"", R"(time: invalid duration "\"1s\"")"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parseDuration(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), message);
    }
  }
}

TEST(Duration, FormatsLikeGoAndRoundTrips) {
  // Below one second a single unit with a fraction is used; from one second up the text is hours,
  // minutes and seconds, and an hour or a minute always shows the smaller parts as "0", as in
  // "1h0m0s".
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1min, "-1m0s"},
      {-1500us, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // Each formatted text is parsed back, so formatting and parsing must agree exactly, down to the
  // nanosecond at both limits.
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want);
    EXPECT_EQ(parseDuration(want), d) << want;
  }
}

}  // namespace
}  // namespace murkle
