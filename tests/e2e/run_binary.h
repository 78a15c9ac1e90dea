#pragma once
// Runs a real program for end-to-end tests: argv without a shell, environment
// overrides, optional standard input, both outputs captured, and a time limit after
// which the child (and its process group) is killed.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murkle::e2e {

struct RunOptions {
  // Applied on top of this process's environment; a nullopt value unsets the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Written to the child's standard input, which is then closed. Without it the
  // child's standard input is /dev/null.
  std::optional<std::string> stdinData;
  // Working directory of the child; empty keeps ours.
  std::string cwd;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct RunResult {
  // Exit status, or 128 + signal number when the child died of a signal.
  int status = -1;
  int termSignal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs program with args as argv[1..]; argv[0] is the program path. Throws
// std::runtime_error when the program cannot be started at all.
RunResult runBinary(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// The path in an environment variable such as MURKLE_SYNCD; throws std::runtime_error
// naming the variable when it is unset or empty.
std::string binaryFromEnv(const char* variable);

// A fresh temporary directory used as HOME and every XDG base directory, so a program
// under test never reads or writes the real user's files. Removed on destruction.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::string& path() const { return path_; }
  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME under path().
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const;
  // The program's configuration directory under this home.
  std::string configDir() const { return path_ + "/.config/murkle-syncd"; }

 private:
  std::string path_;
};

}  // namespace murkle::e2e
