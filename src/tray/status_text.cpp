/*
 * Turns a daemon status report and the current time into the short texts the tray menu shows.
 * detailLine relies on humanizeSince for the sync age and on truncate for error text, while
 * truncate and folderLabel use the UTF-8 helpers from strings so a cut lands on a character start.
 * Every function here is pure, so the same inputs always give the same text.
 */
#include "tray/status_text.h"

#include <fmt/format.h>

#include "tray/strings.h"

namespace murkle::tray {

namespace {

// kSecond is 10^9, so ages compared against these constants are counted in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000LL;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Whole units, rounded to the nearest with halves up.
int64_t roundedUnits(int64_t ageNanos, int64_t unit) { return (ageNanos + unit / 2) / unit; }

}  // namespace

// Any other state, including the empty one a report without the key leaves, yields "Unknown".
std::string stateLabel(std::string_view state) {
  if (state == "idle") return "Idle — nothing synced yet";
  if (state == "syncing") return "Syncing…";
  if (state == "up_to_date") return "Up to date";
  if (state == "paused") return "Paused";
  if (state == "error") return "Error";
  return "Unknown";
}

// The error line wins only when the state is "error" and a message exists; an error state with an
// empty LastError falls through to the file-count line. A count of 1 gives "1 file", and 0 gives
// "0 files".
std::string detailLine(const Status* report, const Time& now) {
  if (report == nullptr) return "syncd not reachable";
  if (report->State == "error" && !report->LastError.empty()) return "Error: " + truncate(report->LastError, 60);
  std::string files = fmt::format("{} file{}", report->TrackedFiles, report->TrackedFiles == 1 ? "" : "s");
  std::string synced = report->LastSync ? "synced " + humanizeSince(*report->LastSync, now) : "never synced";
  return files + " · " + synced;
}

// An age of 44 s gives "just now" and 89 s "1 min ago". 150 s rounds to (150+30)/60 = 3 min, and
// 59.5 min rounds up to "60 min ago". Days are not rounded: 71 h gives 71/24 = "2 days ago". A
// negative age, where then is after now, gives "just now".
std::string humanizeSince(const Time& then, const Time& now) {
  int64_t age = now.sinceNanos(then);
  if (age < 45 * kSecond) return "just now";
  if (age < 90 * kSecond) return "1 min ago";
  if (age < kHour) return fmt::format("{} min ago", roundedUnits(age, kMinute));
  if (age < 90 * kMinute) return "1 hour ago";
  if (age < kDay) return fmt::format("{} hours ago", roundedUnits(age, kHour));
  if (age < 2 * kDay) return "yesterday";
  return fmt::format("{} days ago", age / kDay);
}

// Limit counts bytes of the trimmed text. For example, "abcdef" with limit 4 keeps 3 bytes and
// gives "abc…".
std::string truncate(std::string_view text, int limit) {
  std::string t = trimSpace(text);
  if (limit < 0) limit = 0;
  if (t.size() <= static_cast<size_t>(limit)) return t;
  // If byte keep is a UTF-8 continuation byte, the loop backs up to its lead byte, which drops the
  // whole partial character, so fewer than limit-1 bytes may be kept.
  size_t keep = limit > 1 ? static_cast<size_t>(limit - 1) : static_cast<size_t>(limit);
  while (keep > 0 && (static_cast<unsigned char>(t[keep]) & 0xC0) == 0x80) --keep;
  std::string out = t.substr(0, keep);
  if (limit > 1) out += "…";
  return out;
}

// Lengths are in code points, not bytes. 28 + 1 + 27 = 56, so a shortened path is exactly as long
// as the longest one left whole.
std::string folderLabel(std::string_view localPath, std::string_view prefix) {
  std::string path(localPath);
  if (codePointCount(path) > 56) path = firstCodePoints(path, 28) + "…" + lastCodePoints(path, 27);
  return (prefix.empty() ? std::string("(root)") : std::string(prefix)) + "  →  " + path;
}

}  // namespace murkle::tray
