#pragma once
// The tray's only way to the daemon: find the murkle-syncd program once, run it as a
// child per request (argument vector, no shell), and decode its JSON reports.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray/reports.h"

namespace murkle::tray {

// What one run of the daemon program printed and how it ended.
struct CommandOutput {
  std::string stdoutText;  // standard output alone: the reports are decoded from it
  std::string output;      // both streams together in the order written: error details
  std::string error;       // empty on success, else "exit status 1" or why it did not start

  bool failed() const { return !error.empty(); }
};

// Runs argv (argv[0] is the program) with the optional standard input and waits for it
// without a time limit. Never throws: a start failure is reported in `error`.
using CommandRunner =
    std::function<CommandOutput(const std::vector<std::string>& argv, const std::optional<std::string>& stdinData)>;

// The real runner: platform::runCapture with the tray's own environment and directory.
CommandOutput runProcess(const std::vector<std::string>& argv, const std::optional<std::string>& stdinData);

// Where the program is looked for before PATH, in order: beside the running tray, then
// the per-user install location ~/.local/bin. Empty bases give no candidate.
std::vector<std::string> syncdCandidatePaths(const std::string& trayExeDir, const std::string& home);
// The first candidate that exists, else the first "murkle-syncd" on the search path
// (PATH's absolute directories). Throws "murkle-syncd not found (looked beside tray,
// install dir, and PATH) — install it first" when there is none.
std::string resolveSyncdWith(const std::vector<std::string>& candidates, const std::string& pathEnv);
// resolveSyncdWith for this process: its own directory, $HOME and $PATH.
std::string resolveSyncd();

// Argument lists. Values are trimmed unless said otherwise.
std::vector<std::string> initArgs(const std::string& serverURL, const std::string& email,
                                  const std::string& deviceName, const std::string& mode,
                                  const std::string& totp, bool force);
// The enrollment token goes on standard input (joinStdin), never on the command line,
// where every local user could read it from the process list.
std::vector<std::string> joinArgs(const std::string& serverURL, const std::string& deviceName,
                                  const std::string& email, const std::string& syncRoot, bool force);
// join's standard input: its answers in prompt order (an empty server line when no
// server is passed, so join takes its default), then the token.
std::string joinStdin(const std::string& serverURL, const std::string& token);
std::vector<std::string> foldersAddArgs(const std::string& localPath, const std::string& prefix);
// The folder's last path element, trimmed; "Folder" when that is empty, "." or "/".
std::string defaultPrefix(const std::string& path);

class Syncd {
 public:
  Syncd() = default;
  explicit Syncd(std::string bin, CommandRunner runner = runProcess)
      : bin_(std::move(bin)), runner_(std::move(runner)) {}

  const std::string& bin() const { return bin_; }
  bool found() const { return !bin_.empty(); }

  // Runs the program with these arguments; standard input empty unless given.
  CommandOutput run(const std::vector<std::string>& args,
                    const std::optional<std::string>& stdinData = std::nullopt) const;

  // The reading operations throw Error ("syncd status: exit status 1: <output>",
  // "parse syncd status JSON: …" and the like).
  Status statusJSON() const;
  Enrolled enrolled() const;
  EnrollToken enrollToken() const;
  DevicesReport devicesJSON() const;

  // The password reaches the child only as the first line of its standard input.
  CommandOutput initEnroll(const std::string& serverURL, const std::string& email, const std::string& password,
                           const std::string& deviceName, const std::string& mode, const std::string& totp,
                           bool force) const;
  CommandOutput joinEnroll(const std::string& serverURL, const std::string& token, const std::string& deviceName,
                           const std::string& email, const std::string& syncRoot, bool force) const;
  CommandOutput addFolder(const std::string& localPath, const std::string& prefix) const;

 private:
  std::string bin_;
  CommandRunner runner_ = runProcess;
};

}  // namespace murkle::tray
