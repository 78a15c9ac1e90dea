#pragma once
// The two launcher formats that start the daemon at login: a systemd user unit and an
// XDG autostart desktop entry, each with the quoting its format requires so that any
// program path reaches the daemon unchanged.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murkle::cli {

inline constexpr const char* kUnitName = "murkle-syncd.service";

// The unit that runs `exe daemon` with both output streams appended to logPath and
// the given environment. Absent when a path holds characters that systemd refuses in
// a program path (quotes, backslashes) or control characters.
std::optional<std::string> systemdUnitText(const std::string& exe, const std::string& logPath,
                                           const std::vector<std::pair<std::string, std::string>>& env);

// The variable that tells a daemon started by the autostart entry to append its
// output to the named log file (a login session gives it no log of its own).
inline constexpr const char* kDaemonLogEnv = "MURKLE_SYNCD_LOG_FILE";

// The autostart entry that runs `exe daemon` at login through env(1), with the given
// environment and kDaemonLogEnv naming logPath. A program path holding "=" would be
// taken by env(1) for one more variable: it is then run directly, without either.
std::string autostartEntryText(const std::string& exe, const std::string& logPath,
                               const std::vector<std::pair<std::string, std::string>>& env);

// One argument of a desktop entry's Exec key as it is written in the file: quoted,
// with the quoting escapes, the string escapes and doubled percent signs.
std::string desktopExecArg(const std::string& arg);

}  // namespace murkle::cli
