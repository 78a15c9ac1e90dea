/*
 * Locates the murkle-syncd program and runs it as a child for each request through a replaceable
 * CommandRunner, runProcess by default. It also builds the argument lists and standard-input texts
 * each subcommand needs. Reading operations run a subcommand, turn a failed run into an Error that
 * carries the combined output, and decode standard output alone with the report parsers. Parse
 * errors are wrapped with context. The password and the join token travel on standard input, never
 * in argv.
 */
#include "tray/bridge.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/error.h"
#include "base/files.h"
#include "platform/dirs.h"
#include "platform/spawn.h"
#include "tray/desktop.h"
#include "tray/strings.h"

namespace murkle::tray {

namespace {

constexpr const char* kProgram = "murkle-syncd";

bool exists(const std::string& path) {
  struct stat st {};
  // Any existing file counts here, even one that is not executable; only the PATH search checks
  // for executability.
  return ::stat(path.c_str(), &st) == 0;
}

// "syncd status: exit status 1: <output>" for a failed run.
[[noreturn]] void runFailed(const char* what, const CommandOutput& out) {
  // The message carries the run's error text and the trimmed combined output.
  throw errorf("syncd {}: {}: {}", what, out.error, trimSpace(out.output));
}

template <class Parse>
auto decode(const char* context, const CommandOutput& out, Parse parse) {
  try {
    // Only standard output is parsed, so text the program writes to its error stream cannot break
    // the JSON.
    return parse(out.stdoutText);
  } catch (const std::exception& e) {
    throw Error::wrap(context, e);
  }
}

}  // namespace

CommandOutput runProcess(const std::vector<std::string>& argv, const std::optional<std::string>& stdinData) {
  CommandOutput out;
  try {
    platform::RunOptions opts;
    opts.stdinData = stdinData;
    platform::RunResult r = platform::runCapture(argv, opts);
    // This wipes the options' own copy of the input; the caller's copy is not touched here.
    if (opts.stdinData) secureWipe(*opts.stdinData);
    out.stdoutText = std::move(r.out);
    out.output = std::move(r.combined);
    // error is set only for an unsuccessful run, so failed() is false otherwise.
    if (!r.success()) out.error = r.describe();
  } catch (const std::exception& e) {
    // A start failure becomes error text instead of an exception, keeping the CommandRunner
    // contract.
    out.error = e.what();
  }
  return out;
}

std::vector<std::string> syncdCandidatePaths(const std::string& trayExeDir, const std::string& home) {
  std::vector<std::string> out;
  if (!trayExeDir.empty()) out.push_back(joinPath(trayExeDir, kProgram));
  // For home "/home/u" this gives "/home/u/.local/bin/murkle-syncd".
  if (!home.empty()) out.push_back(joinPath(joinPath(joinPath(home, ".local"), "bin"), kProgram));
  return out;
}

std::string resolveSyncdWith(const std::vector<std::string>& candidates, const std::string& pathEnv) {
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  if (std::string onPath = findProgram(kProgram, pathEnv); !onPath.empty()) return onPath;
  throw Error("murkle-syncd not found (looked beside tray, install dir, and PATH) — install it first");
}

std::string resolveSyncd() {
  std::string exeDir;
  try {
    std::string exe = platform::executablePath();
    // If the tray's own path cannot be found, only the beside-the-tray candidate is lost.
    if (!exe.empty()) exeDir = dirName(exe);
  } catch (const std::exception&) {
  }
  const char* path = std::getenv("PATH");
  return resolveSyncdWith(syncdCandidatePaths(exeDir, platform::homeDir()), path ? path : "");
}

std::vector<std::string> initArgs(const std::string& serverURL, const std::string& email,
                                  const std::string& deviceName, const std::string& mode,
                                  const std::string& totp, bool force) {
  // The password flag is always present; email and device name are always passed, even when blank,
  // and the other options only when non-blank.
  std::vector<std::string> a{"init", "--password-stdin"};
  if (auto v = trimSpace(serverURL); !v.empty()) a.insert(a.end(), {"--server", v});
  a.insert(a.end(), {"--email", trimSpace(email)});
  a.insert(a.end(), {"--device-name", trimSpace(deviceName)});
  if (auto v = trimSpace(mode); !v.empty()) a.insert(a.end(), {"--mode", v});
  if (auto v = trimSpace(totp); !v.empty()) a.insert(a.end(), {"--totp", v});
  if (force) a.push_back("--force");
  return a;
}

std::vector<std::string> joinArgs(const std::string& serverURL, const std::string& deviceName,
                                  const std::string& email, const std::string& syncRoot, bool force) {
  std::vector<std::string> a{"join"};
  if (auto v = trimSpace(serverURL); !v.empty()) a.insert(a.end(), {"--server", v});
  a.insert(a.end(), {"--device-name", trimSpace(deviceName)});
  if (auto v = trimSpace(email); !v.empty()) a.insert(a.end(), {"--email", v});
  if (auto v = trimSpace(syncRoot); !v.empty()) a.insert(a.end(), {"--sync-root", v});
  if (force) a.push_back("--force");
  return a;
}

std::string joinStdin(const std::string& serverURL, const std::string& token) {
  std::string in;
  // An empty first line answers join's server prompt when no server is passed.
  if (trimSpace(serverURL).empty()) in += "\n";
  // A line feed inside the token would end the answer early; join trims what it reads.
  for (char c : trimSpace(token)) in += (c == '\n' || c == '\r') ? ' ' : c;
  in += "\n";
  return in;
}

std::vector<std::string> foldersAddArgs(const std::string& localPath, const std::string& prefix) {
  // A blank prefix is replaced by the folder's last path element.
  return {"folders", "add", "--local", localPath, "--prefix", isBlank(prefix) ? defaultPrefix(localPath) : prefix};
}

std::string defaultPrefix(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string last = trimSpace(slash == std::string::npos ? p : p.substr(slash + 1));
  if (last.empty() || last == "." || last == "/") return "Folder";
  return last;
}

CommandOutput Syncd::run(const std::vector<std::string>& args, const std::optional<std::string>& stdinData) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // run does not check found(); the callers do before calling it.
  argv.push_back(bin_);
  argv.insert(argv.end(), args.begin(), args.end());
  return runner_(argv, stdinData);
}

Status Syncd::statusJSON() const {
  CommandOutput out = run({"status", "--json"});
  if (out.failed()) runFailed("status", out);
  // A failed run throws before parsing, so the parser only ever sees output from a successful run.
  return decode("parse syncd status JSON", out, parseStatus);
}

Enrolled Syncd::enrolled() const {
  CommandOutput out = run({"enrolled"});
  if (out.failed()) runFailed("enrolled", out);
  return decode("parse syncd enrolled JSON", out, parseEnrolled);
}

EnrollToken Syncd::enrollToken() const {
  CommandOutput out = run({"enroll-token", "--json"});
  if (out.failed()) runFailed("enroll-token", out);
  return decode("parse enroll-token JSON", out, parseEnrollToken);
}

DevicesReport Syncd::devicesJSON() const {
  CommandOutput out = run({"devices", "--json"});
  if (out.failed()) runFailed("devices", out);
  return decode("parse devices JSON", out, parseDevices);
}

CommandOutput Syncd::initEnroll(const std::string& serverURL, const std::string& email, const std::string& password,
                                const std::string& deviceName, const std::string& mode, const std::string& totp,
                                bool force) const {
  // init asks on this same input for a server URL or device name left out of its
  // arguments (first the URL, then the name): an empty answer takes its default, so
  // the password line is not read as either.
  std::optional<std::string> input = std::string(trimSpace(serverURL).empty() ? "\n" : "") +
                                     (trimSpace(deviceName).empty() ? "\n" : "") + password + "\n";
  // Example: a blank URL and a given device name give the input "\n" + password + "\n", so init
  // answers the URL prompt empty and reads the password next.
  CommandOutput out = run(initArgs(serverURL, email, deviceName, mode, totp, force), input);
  // The input holds the password, so it is wiped once the child has finished.
  secureWipe(*input);
  return out;
}

CommandOutput Syncd::joinEnroll(const std::string& serverURL, const std::string& token,
                                const std::string& deviceName, const std::string& email,
                                const std::string& syncRoot, bool force) const {
  // The token reaches join only through joinStdin's text.
  return run(joinArgs(serverURL, deviceName, email, syncRoot, force), joinStdin(serverURL, token));
}

CommandOutput Syncd::addFolder(const std::string& localPath, const std::string& prefix) const {
  return run(foldersAddArgs(localPath, prefix));
}

}  // namespace murkle::tray
