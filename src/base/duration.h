#pragma once
// Durations in the text form users type and read: "90s", "1h30m", "1.5h", "300ms".
// Parsing and printing follow the same rules as the flags and messages of the
// program everywhere ("timed out waiting for approval after 5m0s").

#include <chrono>
#include <string>
#include <string_view>

namespace murkle {

// A signed sequence of decimal numbers, each with an optional fraction and a unit
// among ns, us (or µs), ms, s, m, h; "0" alone needs no unit. Throws Error:
// `time: invalid duration "x"`, `time: missing unit in duration "5"`,
// `time: unknown unit "q" in duration "5q"`.
std::chrono::nanoseconds parseDuration(std::string_view text);

// Hours, minutes and seconds with unit letters ("1h0m0s", "1m30s", "1.5s"); below one
// second the largest fitting unit ("300ms", "2µs", "7ns"); zero is "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace murkle
