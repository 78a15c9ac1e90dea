#pragma once
// The texts of the menu's status lines, folder items and tooltip.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "tray/reports.h"

namespace murkle::tray {

// The status line for a report's `state`: "Up to date", "Syncing…", … or "Unknown".
std::string stateLabel(std::string_view state);
// "3 files · synced 2 min ago", "Error: …", or "syncd not reachable" without a report.
std::string detailLine(const Status* report, const Time& now);
// "just now", "1 min ago", "%d min ago", "1 hour ago", "%d hours ago", "yesterday",
// "%d days ago".
std::string humanizeSince(const Time& then, const Time& now);
// Trimmed; longer than limit bytes: limit-1 bytes and "…" (limit ≤ 1: limit bytes).
// A cut never splits a UTF-8 sequence: it moves back to the character's start.
std::string truncate(std::string_view text, int limit);
// "prefix  →  path" ("(root)" for the empty prefix); a path of more than 56 characters
// shows its first 28, "…" and its last 27.
std::string folderLabel(std::string_view localPath, std::string_view prefix);

}  // namespace murkle::tray
