#pragma once
// What a snapshot records about the machine it runs on, and the comparison of a
// recorded machine with this one.

#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "cli/system_state.h"

namespace murkle::cli {

// Keys of SystemState::Settings.
inline constexpr const char* kSettingTimeZone = "timezone";
inline constexpr const char* kSettingLocale = "locale";
inline constexpr const char* kSettingShell = "shell";
inline constexpr const char* kSettingPackageManager = "package_manager";

// Go-style architecture name of this machine ("amd64", "arm64", …).
std::string machineArch();

// This machine now: host name, "linux", architecture, time zone, locale, login shell,
// and, when asked for and the Debian package tools are present, the manually
// installed packages.
SystemState captureSystemState(bool withPackages = true);

// The packages installed on this machine (any reason), without the native
// architecture suffix; empty when the package tools are missing.
std::set<std::string> installedPackages();

// Whether a name can be a Debian package (optionally with ":arch"); anything else in
// a synced record is never put into a suggested command.
bool isPackageName(const std::string& name);

// The comparison report of a record with this machine (`current`), with `installed`
// the packages present here.
void printRestorePlan(const SystemState& record, const SystemState& current,
                      const std::set<std::string>& installed, Io& io);

}  // namespace murkle::cli
