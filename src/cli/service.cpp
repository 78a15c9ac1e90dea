/*
 * Installs, removes, starts, stops and reports on the per-user sync daemon on Linux. Running
 * daemons are found by program name, then kept only when their environment resolves to the same
 * configuration home as this process, so every start, stop and status check acts on this home's
 * daemon alone. The launcher is a systemd user unit when `systemctl --user` answers, otherwise an
 * autostart entry, and the other kind is removed. Control goes through systemctl only while the
 * unit file exists and the manager answers; otherwise processes are spawned and signalled
 * directly. `service install` stops any daemon, copies the binary, writes the launcher and starts
 * the daemon, in that order.
 */
#include "cli/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "account/text.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/quote.h"
#include "cli/launcher_files.h"
#include "platform/dirs.h"
#include "platform/processes.h"
#include "platform/spawn.h"
#include "sync/folders.h"

// The process environment, read by ownEnvironment so this process's configuration home is worked
// out the same way as a daemon's.
extern char** environ;

namespace murkle::cli {

namespace {

using namespace std::chrono_literals;

constexpr const char* kProgramName = "murkle-syncd";

// Used by installedBinPath, so a missing home surfaces as "$HOME is not defined" instead of a path
// built on an empty prefix.
std::string requireHome() {
  std::string home = platform::homeDir();
  if (home.empty()) throw Error("$HOME is not defined");
  return home;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symlinks, so a dangling symlink at a launcher path still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- which processes are "our" daemons ----

// The configuration home a process with this environment uses, by the same rule as
// platform::userConfigDir.
std::string configHomeOf(const std::map<std::string, std::string>& env) {
  // Only an absolute XDG_CONFIG_HOME counts: with XDG_CONFIG_HOME=conf and HOME=/home/a the result
  // is /home/a/.config.
  if (auto it = env.find("XDG_CONFIG_HOME"); it != env.end() && !it->second.empty() && it->second[0] == '/') {
    return sync::cleanPath(it->second);
  }
  std::string home;
  if (auto it = env.find("HOME"); it != env.end()) home = it->second;
  // With HOME unset or empty the password entry of the current uid supplies the home; if that
  // fails too, home stays empty and the result is built from "/.config".
  if (home.empty()) {
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return sync::cleanPath(home + "/.config");
}

std::map<std::string, std::string> ownEnvironment() {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped; emplace keeps the first of duplicate names.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// Daemons of this user that work on this configuration directory. Matching the
// configuration as well as the program name keeps one home's service from stopping
// the daemon of another (a second account under another HOME, parallel test homes).
std::vector<int> daemonPids() {
  // Both this value and each candidate's pass through the same rule and sync::cleanPath, so they
  // are compared in one normalised form.
  std::string mine = configHomeOf(ownEnvironment());
  std::vector<int> out;
  // Name matching alone would catch daemons of other homes; the environment check below narrows
  // it.
  for (int pid : platform::findProcessesByName(kProgramName)) {
    auto env = platform::processEnvironment(pid);
    if (env.empty()) continue;  // gone meanwhile, or not readable: not ours to stop
    if (configHomeOf(env) == mine) out.push_back(pid);
  }
  return out;
}

// ---- the user's service manager ----

std::string commandText(const std::vector<std::string>& argv) {
  std::string out;
  // Joins with single spaces and no quoting; the text only goes into error messages.
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

platform::RunOptions withTimeout(std::chrono::milliseconds limit) {
  platform::RunOptions options;
  options.timeout = limit;
  return options;
}

// True when `systemctl --user` reaches a running user manager.
bool systemdAnswers() {
  try {
    // show-environment fails when no user manager runs; the 10-second limit bounds a hung call,
    // and any exception also counts as no answer.
    return platform::runCapture({"systemctl", "--user", "show-environment"}, withTimeout(10s)).success();
  } catch (const std::exception&) {
    return false;
  }
}

void systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A non-zero or timed-out run throws with the command line, the run's outcome and its trimmed
  // combined output.
  auto r = platform::runCapture(argv, withTimeout(60s));
  if (!r.success()) {
    throw errorf("{}: {}: {}", commandText(argv), r.describe(), account::trimSpace(r.out + r.err));
  }
}

// The unit is used only while systemd can act on it; otherwise the processes are
// handled directly, as the autostart backend does.
bool unitManaged() {
  try {
    // Both conditions are needed: a unit file without a manager cannot be acted on. Exceptions,
    // such as a path that cannot be located, read as unmanaged.
    return fileExists(systemdUnitPath()) && systemdAnswers();
  } catch (const std::exception&) {
    return false;
  }
}

// The launcher file that exists, the unit first; empty when none does.
std::string installedLauncher() {
  // The unit is checked first, so when both files exist the unit is the one reported.
  for (auto path : {systemdUnitPath(), autostartPath()}) {
    if (fileExists(path)) return path;
  }
  return {};
}

// The program a start runs: the copy `service install` made for the program running now.
std::string serviceBinary() {
  // When the executable cannot be located, current stays empty; an empty source is not in
  // /usr/local/bin, so the per-user path is returned.
  std::string current;
  try {
    current = platform::executablePath();
  } catch (const std::exception&) {
  }
  return installBinPath("linux", current, installedBinPath());
}

std::vector<std::pair<std::string, std::string>> serviceEnvironment() {
  // The daemon must see the same configuration, key-protection secret and log
  // locations as the command that installed it, whatever the user manager's
  // environment says.
  return {{"XDG_CONFIG_HOME", platform::userConfigDir()},
          {"XDG_DATA_HOME", platform::userDataDir()},
          {"XDG_STATE_HOME", platform::userStateDir()}};
}

// Errors, including a missing file, are ignored.
void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

std::string wantsLink() {
  // The enable link under default.target.wants next to the unit; it has to be removed by hand when
  // the unit is dropped without systemctl.
  return joinPath(dirName(systemdUnitPath()), std::string("default.target.wants/") + kUnitName);
}

void installLauncher(const std::string& exe, Io& io) {
  std::string logDir = serviceLogDir();
  // The log directory must exist before either launcher points output at daemonLogPath.
  wrapErrors("create log dir", [&] { makeDirs(logDir, 0755); });

  std::optional<std::string> unit;
  // The optional doubles as the choice: a unit only when the manager answers now.
  if (systemdAnswers()) unit = systemdUnitText(exe, daemonLogPath(), serviceEnvironment());
  std::string launcher = unit ? systemdUnitPath() : autostartPath();
  // Whichever launcher kind is not being written is the stale one.
  std::string stale = unit ? autostartPath() : systemdUnitPath();

  wrapErrors("create launcher dir", [&] { makeDirs(dirName(launcher), 0755); });
  wrapErrors("write launcher", [&] {
    // The file is replaced atomically; chmod then sets 0644 explicitly, and its result is not
    // checked.
    writeFileAtomic(launcher, unit ? *unit : autostartEntryText(exe, daemonLogPath(), serviceEnvironment()), 0644);
    ::chmod(launcher.c_str(), 0644);
  });
  // One launcher only, so a login never starts the daemon twice over.
  if (fileExists(stale)) {
    // Disabling is tried only when moving from the unit to autostart and the manager answers now;
    // a failure does not stop the removal.
    if (!unit && systemdAnswers()) {
      try {
        systemctl({"disable", kUnitName});
      } catch (const std::exception&) {
      }
    }
    removeQuietly(stale);
    // The wants link belongs to the unit, so it goes only when the stale file was the unit.
    if (!unit) removeQuietly(wantsLink());
  }
  if (unit) {
    // daemon-reload first, so the manager reads the new unit text before enable; either failure
    // throws wrapped as "enable launcher".
    wrapErrors("enable launcher", [&] {
      systemctl({"daemon-reload"});
      systemctl({"enable", kUnitName});
    });
  }
  io.out << "Wrote launcher: " << launcher << "\n";

  // Starting is skipped when a daemon of this configuration is already found.
  if (daemonRunning()) {
    io.out << "Service already running.\n";
  } else {
    try {
      // A failed start is only a warning: the launcher is in place and the install still succeeds.
      startDaemon(exe, daemonLogPath());
      io.out << "Service started.\n";
    } catch (const std::exception& e) {
      io.err << "warn: could not start daemon now: " << e.what() << "\n";
      io.out << "It will start at next login, or run: murkle-syncd service start\n";
    }
  }
  io.out << "Logs: " << logDir << "\n";
}

void printServiceUsage(Io& io) {
  io.err << "usage: murkle-syncd service <install|uninstall|start|stop|restart|status> [flags]\n"
            "\n"
            "  install [-bin PATH]  Copy the binary to a stable path and register a user service\n"
            "                       (launchd on macOS, systemd --user on Linux, Startup folder on Windows).\n"
            "  uninstall            Stop the service and remove the unit. Config and keys are kept.\n"
            "  start|stop|restart   Control the running service.\n"
            "  status               Show whether the service is installed and running.\n";
}

}  // namespace

// ---- locations ----

std::string installedBinPath() { return joinPath(requireHome(), ".local/bin/murkle-syncd"); }
std::string serviceLogDir() { return joinPath(platform::userStateDir(), "murkle/logs"); }
std::string daemonLogPath() { return joinPath(serviceLogDir(), "daemon.log"); }
std::string systemdUnitPath() {
  return joinPath(platform::userConfigDir(), std::string("systemd/user/") + kUnitName);
}
std::string autostartPath() { return joinPath(platform::userConfigDir(), "autostart/murkle-syncd.desktop"); }

std::string installBinPath(const std::string& platformName, const std::string& source,
                           const std::string& perUserPath) {
  // Example: source /usr/local/bin/./murkle-syncd cleans to /usr/local/bin/murkle-syncd and is
  // used in place; /usr/local/bin/sub/murkle-syncd or any other platform name gets perUserPath.
  if (platformName == "linux") {
    std::string clean = sync::cleanPath(source);
    if (dirName(clean) == "/usr/local/bin") return clean;
  }
  return perUserPath;
}

// The copy goes to a temporary file in dest's own directory, so the final rename stays on one
// filesystem and replaces dest atomically.
void copyExecutable(const std::string& source, const std::string& dest) {
  makeDirs(dirName(dest), 0755);
  FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) throw errnoError("open", source, errno);
  // Closes the source on every exit, including the throws below.
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closeIn{in};

  std::string tmpl = joinPath(dirName(dest), ".murkle-syncd-XXXXXX");
  // mkostemp fills in the XXXXXX with a unique name; O_CLOEXEC keeps the descriptor out of spawned
  // children.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw errnoError("create temp file in", dirName(dest), errno);
  // Every failure before close goes through here, so the temporary file never outlives an error.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw e;
  };
  char buf[1 << 16];
  // The loop ends when fread returns 0, at end of file or on a read error, told apart below.
  while (size_t n = std::fread(buf, 1, sizeof buf, in)) {
    size_t done = 0;
    // write may take fewer bytes than asked; the rest is written on the next round, and EINTR
    // retries.
    while (done < n) {
      ssize_t w = ::write(fd, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail(errnoError("write", tmpl, errno));
      done += static_cast<size_t>(w);
    }
  }
  // ferror separates a read error from end of file; the error is reported with EIO.
  if (std::ferror(in)) fail(errnoError("read", source, EIO));
  if (::fchmod(fd, 0755) != 0) fail(errnoError("chmod", tmpl, errno));
  // Data reaches the disk before the new name points at it.
  if (::fsync(fd) != 0) fail(errnoError("sync", tmpl, errno));
  // After close the descriptor is not closed again, so only the temporary file is removed here.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    throw errnoError("close", tmpl, e);
  }
  if (::rename(tmpl.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    throw errorf("rename {} {}: {}", tmpl, dest, errnoText(e));
  }
}

// ---- daemon control ----

bool daemonRunning() { return !daemonPids().empty(); }

// Errors from stopProcesses propagate, unlike those of systemctl.
void stopDaemon() {
  // The service manager first, so it does not count the stop as a crash and
  // start the daemon again; whatever still runs then is signalled directly. A
  // failure of the manager alone is not a failure when the signals finish the job.
  if (unitManaged()) {
    try {
      systemctl({"stop", kUnitName});
    } catch (const std::exception&) {
    }
  }
  auto pids = daemonPids();
  if (!pids.empty()) platform::stopProcesses(pids);
}

void startDaemon(const std::string& exe, const std::string& logPath) {
  // No-op when a daemon of this configuration already runs.
  if (daemonRunning()) return;
  if (unitManaged()) {
    // A failed manager start throws; there is no direct fallback.
    systemctl({"start", kUnitName});
    return;
  }
  makeDirs(dirName(logPath), 0755);
  // Runs `exe daemon` detached from the home directory, output to logPath, whose directory is made
  // first.
  platform::startDetached({exe, "daemon"}, logPath, platform::homeDir());
}

bool serviceInstalled() {
  try {
    // A failure to work out either launcher path counts as not installed.
    return !installedLauncher().empty();
  } catch (const std::exception&) {
    return false;
  }
}

// ---- commands ----

void cmdService(const std::vector<std::string>& args, Io& io) {
  // A missing subcommand prints usage and fails.
  if (args.empty()) {
    printServiceUsage(io);
    throw Error("service: missing subcommand");
  }
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "install") return cmdServiceInstall(rest, io);
  if (sub == "uninstall") return cmdServiceUninstall(rest, io);
  if (sub == "start") return cmdServiceStart(rest, io);
  // Arguments after "stop" are ignored, and stopDaemon's errors reach the caller.
  if (sub == "stop") return stopDaemon();
  if (sub == "restart") return cmdServiceRestart(rest, io);
  if (sub == "status") return cmdServiceStatus(rest, io);
  // Help prints usage and returns without an error.
  if (sub == "-h" || sub == "help" || sub == "--help") return printServiceUsage(io);
  printServiceUsage(io);
  throw errorf("service: unknown subcommand {}", goQuote(sub));
}

void cmdServiceInstall(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("service install", ErrorMode::ContinueOnError, io.err);
  auto& bin = fs.stringFlag("bin", "", "path to the murkle-syncd binary to install (default: this executable)");
  fs.parse(args);

  // The flag is trimmed; left empty, the running executable is installed.
  std::string source = account::trimSpace(bin);
  if (source.empty()) {
    source = wrapErrors("locate current executable (pass -bin PATH)", [] { return platform::executablePath(); });
  }
  struct stat st {};
  // The source is checked before any daemon is stopped, so a bad path changes nothing.
  if (::stat(source.c_str(), &st) != 0) {
    throw Error::wrap("source binary " + goQuote(source), errnoError("stat", source, errno));
  }
  std::string perUser = wrapErrors("locate home dir", [] { return installedBinPath(); });
  std::string dest = installBinPath("linux", source, perUser);

  try {
    // Stopped first so no daemon keeps running the old program; a failed stop does not block the
    // install.
    stopDaemon();
  } catch (const std::exception&) {
  }

  // Source and destination are the same file, for example a reinstall from /usr/local/bin, so
  // nothing is copied.
  if (sync::cleanPath(source) == sync::cleanPath(dest)) {
    io.out << "Using existing binary: " << dest << "\n";
  } else {
    wrapErrors("install binary", [&] { copyExecutable(source, dest); });
    io.out << "Installed binary: " << dest << "\n";
  }
  installLauncher(dest, io);
}

// Arguments are ignored; serviceBinary picks the installed program.
void cmdServiceStart(const std::vector<std::string>&, Io&) { startDaemon(serviceBinary(), daemonLogPath()); }

void cmdServiceRestart(const std::vector<std::string>& args, Io& io) {
  try {
    // Stop failures are ignored; the start below is a no-op if a daemon survived.
    stopDaemon();
  } catch (const std::exception&) {
  }
  cmdServiceStart(args, io);
}

void cmdServiceUninstall(const std::vector<std::string>&, Io& io) {
  try {
    stopDaemon();
  } catch (const std::exception&) {
  }
  // Records whether any launcher was found, for the final message.
  bool any = false;
  std::string unit = systemdUnitPath();
  if (fileExists(unit)) {
    any = true;
    // The manager is asked once and the answer used for both disable and reload.
    bool manager = systemdAnswers();
    if (manager) {
      try {
        systemctl({"disable", kUnitName});
      } catch (const std::exception&) {
      }
    }
    // A failed removal throws here, before the autostart entry is looked at.
    if (::unlink(unit.c_str()) != 0) throw Error::wrap("remove launcher", errnoError("remove", unit, errno));
    removeQuietly(wantsLink());
    if (manager) {
      try {
        // Reloading makes the manager forget the removed unit.
        systemctl({"daemon-reload"});
      } catch (const std::exception&) {
      }
    }
    io.out << "Removed launcher: " << unit << "\n";
  }
  std::string entry = autostartPath();
  if (fileExists(entry)) {
    any = true;
    if (::unlink(entry.c_str()) != 0) throw Error::wrap("remove launcher", errnoError("remove", entry, errno));
    io.out << "Removed launcher: " << entry << "\n";
  }
  if (!any) io.out << "No launcher installed.\n";
  io.out << "Config and keys were left in place (OS user config dir / murkle-syncd/).\n";
}

void cmdServiceStatus(const std::vector<std::string>&, Io& io) {
  std::string launcher;
  try {
    // Failures read as not installed.
    launcher = installedLauncher();
  } catch (const std::exception&) {
  }
  if (launcher.empty()) {
    io.out << "Not installed (no launcher).\n";
    return;
  }
  std::string binary;
  try {
    // The binary line is left blank when locating it fails.
    binary = serviceBinary();
  } catch (const std::exception&) {
  }
  io.out << "Installed: " << launcher << "\n";
  io.out << "Binary: " << binary << "\n";
  if (daemonRunning()) {
    io.out << "State: running (murkle-syncd process found)\n";
  } else {
    io.out << "State: not running (run `murkle-syncd service start`).\n";
  }
}

}  // namespace murkle::cli
