/*
 * Collects a description of the running Linux machine and compares a recorded machine against it.
 * captureSystemState reads the host name, architecture, time zone, locale and login shell from the
 * environment and system files, and it gets the manually installed packages from apt-mark and
 * dpkg. Any probe that fails just leaves its value out. printRestorePlan prints only the
 * differences and suggested commands. Because the record comes from the synced state, a recorded
 * value must pass plainWord or isPackageName before it is put into a command.
 */
#include "cli/machine_state.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "platform/dirs.h"
#include "platform/spawn.h"

namespace murkle::cli {

namespace {

using namespace std::chrono_literals;

// Output lines of a tool, or nothing when it is missing or fails.
std::vector<std::string> toolLines(const std::vector<std::string>& argv) {
  // A failed run or any exception, such as a missing tool, gives an empty vector, which callers
  // take to mean the tool is absent; blank output lines are dropped.
  std::vector<std::string> lines;
  try {
    platform::RunOptions options;
    options.timeout = 120s;
    auto r = platform::runCapture(argv, options);
    if (!r.success()) return lines;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(line);
    }
  } catch (const std::exception&) {
  }
  return lines;
}

// If dpkg prints "amd64" this gives ":amd64"; without dpkg it is empty, and withoutSuffix then
// strips nothing.
std::string nativeArchSuffix() {
  auto lines = toolLines({"dpkg", "--print-architecture"});
  return lines.empty() ? std::string() : ":" + lines.front();
}

// Strips only a proper suffix: with ":amd64", "libc6:amd64" becomes "libc6", while "libc6:i386"
// and a name equal to the suffix stay unchanged.
std::string withoutSuffix(std::string name, const std::string& suffix) {
  if (!suffix.empty() && name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

// Tries TZ first, dropping a leading ':' so ":UTC" gives "UTC". Next it reads /etc/timezone with
// trailing newlines and spaces trimmed. Last it takes the text after "zoneinfo/" in the
// /etc/localtime link target. The result is empty when all three fail.
std::string timeZone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) return *tz == ':' ? tz + 1 : tz;
  try {
    std::string name = readFile("/etc/timezone");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (!name.empty()) return name;
  } catch (const std::exception&) {
  }
  char buf[4096];
  // readlink does not terminate the buffer, so the returned length n bounds the string instead.
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  const std::string marker = "zoneinfo/";
  auto at = target.find(marker);
  return at == std::string::npos ? std::string() : target.substr(at + marker.size());
}

std::string localeName() {
  // LC_ALL is checked before LANG because it overrides it; no other LC_* variable is consulted.
  for (const char* var : {"LC_ALL", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return {};
}

std::string loginShell() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) return pw->pw_shell;
  return {};
}

// Values that are safe to put into a suggested command as one word.
bool plainWord(const std::string& v) {
  // An empty value is never plain, so an unset setting never gets an apply command.
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+' || c == '.' || c == '@';
  });
}

// Empty shows as (unset), and anything else is quoted, so a recorded value spelled "(unset)"
// cannot pass for an absent one.
std::string showValue(const std::string& v) { return v.empty() ? "(unset)" : goQuote(v); }

}  // namespace

// Maps uname's machine field to Go architecture names: "x86_64" gives "amd64" and any "armv…"
// gives "arm". Unlisted names pass through unchanged, and the result is "unknown" only when uname
// fails.
std::string machineArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  if (m.rfind("armv", 0) == 0) return "arm";
  if (m == "ppc64le") return "ppc64le";
  if (m == "riscv64") return "riscv64";
  if (m == "s390x") return "s390x";
  return m;
}

// The part before the first colon needs at least two characters of lowercase letters, digits, '+',
// '-' or '.', and must start with a letter or digit. An arch after the colon must be non-empty
// lowercase letters, digits or '-'. So "g++" and "libc6:amd64" pass, while "Foo", "a" and "x1:b:c"
// fail.
bool isPackageName(const std::string& name) {
  auto colon = name.find(':');
  std::string pkg = name.substr(0, colon);
  if (pkg.size() < 2 || !(std::islower(static_cast<unsigned char>(pkg[0])) || std::isdigit(static_cast<unsigned char>(pkg[0])))) {
    return false;
  }
  for (unsigned char c : pkg) {
    if (!(std::islower(c) || std::isdigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  if (colon == std::string::npos) return true;
  std::string arch = name.substr(colon + 1);
  return !arch.empty() && std::all_of(arch.begin(), arch.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '-';
  });
}

SystemState captureSystemState(bool withPackages) {
  SystemState s;
  s.SchemaVersion = kSystemStateSchema;
  s.CapturedAt = Time::nowUTC();
  try {
    s.Hostname = platform::hostName();
  } catch (const std::exception&) {
  }
  s.OS = "linux";
  s.Arch = machineArch();
  // Empty values are left out of Settings, so a failed probe shows up later as an absent key.
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) s.Settings[key] = value;
  };
  put(kSettingTimeZone, timeZone());
  put(kSettingLocale, localeName());
  put(kSettingShell, loginShell());
  if (!withPackages) return s;
  auto manual = toolLines({"apt-mark", "showmanual"});
  // apt is recorded only when apt-mark returned at least one name; the names lose this machine's
  // own architecture suffix and are sorted.
  if (!manual.empty()) {
    put(kSettingPackageManager, "apt");
    std::string suffix = nativeArchSuffix();
    for (auto& name : manual) s.InstalledApps.push_back(withoutSuffix(name, suffix));
    std::sort(s.InstalledApps.begin(), s.InstalledApps.end());
  }
  return s;
}

std::set<std::string> installedPackages() {
  std::set<std::string> out;
  std::string suffix = nativeArchSuffix();
  // Keeps only lines whose status is exactly "installed" and strips the native suffix as
  // captureSystemState does, so both sides compare the same names.
  for (const auto& line : toolLines({"dpkg-query", "-W", "-f", "${binary:Package} ${db:Status-Status}\n"})) {
    auto space = line.find(' ');
    if (space == std::string::npos || line.substr(space + 1) != "installed") continue;
    out.insert(withoutSuffix(line.substr(0, space), suffix));
  }
  return out;
}

void printRestorePlan(const SystemState& record, const SystemState& current,
                      const std::set<std::string>& installed, Io& io) {
  std::vector<std::string> lines;
  // Adds a report line and returns true only when the two values differ; a value present on one
  // side only shows as (unset) on the other.
  auto differ = [&](const std::string& label, const std::string& was, const std::string& now) {
    if (was == now) return false;
    lines.push_back(fmt::format("  {}: {} (this machine: {})", label, showValue(was), showValue(now)));
    return true;
  };
  differ("hostname", record.Hostname, current.Hostname);
  differ("os", record.OS, current.OS);
  differ("arch", record.Arch, current.Arch);
  for (const auto& [key, value] : record.Settings) {
    if (key == kSettingPackageManager) continue;
    auto it = current.Settings.find(key);
    std::string now = it == current.Settings.end() ? std::string() : it->second;
    // Keys come from the synced record: quoted unless plain, so none can forge a line.
    if (!differ(plainWord(key) ? key : goQuote(key), value, now) || !plainWord(value)) continue;
    if (key == kSettingTimeZone) lines.push_back("    to apply: timedatectl set-timezone " + value);
    if (key == kSettingShell) lines.push_back("    to apply: chsh -s " + value);
    if (key == kSettingLocale) lines.push_back("    to apply: set LANG=" + value + " in your login environment");
  }

  std::vector<std::string> missing, refused;
  for (const auto& name : record.InstalledApps) {
    // Refused names count toward neither total: 10 recorded packages with 1 refused and 2 missing
    // print "2 of 9".
    if (!isPackageName(name)) {
      refused.push_back(name);
    } else if (!installed.count(name)) {
      missing.push_back(name);
    }
  }

  if (lines.empty()) {
    io.out << "Settings match this machine.\n";
  } else {
    io.out << "Differences from this machine:\n";
    for (const auto& l : lines) io.out << l << "\n";
  }
  if (!record.InstalledApps.empty()) {
    if (missing.empty()) {
      io.out << fmt::format("All {} recorded packages are installed.\n", record.InstalledApps.size() - refused.size());
    } else {
      io.out << fmt::format("Packages missing here ({} of {}):\n", missing.size(), record.InstalledApps.size() - refused.size());
      std::string names;
      for (const auto& m : missing) names += " " + m;
      // names already begins with a space, so the package list is indented by two.
      io.out << " " << names << "\n";
      io.out << "  to install: sudo apt-get install" << names << "\n";
    }
  }
  for (const auto& r : refused) io.err << "warn: ignoring recorded package with an invalid name: " << goQuote(r) << "\n";
  // The closing line appears only when something would need applying; refused packages alone do
  // not bring it.
  if (!lines.empty() || !missing.empty()) {
    io.out << "Nothing was changed on this machine; run the commands above to apply the snapshot.\n";
  }
}

}  // namespace murkle::cli
