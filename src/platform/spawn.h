#pragma once
// Child processes, always from an argument vector and never through a shell.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace murkle::platform {

struct RunResult {
  int exitCode = -1;   // the exit status, or -1 when the child ended by a signal
  int termSignal = 0;  // the signal that ended it, 0 otherwise
  bool timedOut = false;
  std::string out;
  std::string err;
  // Both streams together, in the order the reads saw them arrive (capped like each).
  std::string combined;

  bool success() const { return exitCode == 0 && !timedOut; }
  // "exit status 3", "signal 9" or "timed out after 5s", for messages.
  std::string describe() const;
};

struct RunOptions {
  // Killed (SIGKILL) when it runs longer; zero waits without limit.
  std::chrono::milliseconds timeout{0};
  // Each captured stream keeps at most this many bytes; the rest is read and dropped.
  size_t maxOutput = 16u << 20;
  // Written to the child's standard input, which is then closed; without it the child
  // reads the null device. A child that exits without reading it is no error.
  std::optional<std::string> stdinData = std::nullopt;
  // Standard output and error go to the null device and the wait is for the child's
  // exit alone: for programs that leave a background copy holding their outputs open
  // (xclip, wl-copy).
  bool discardOutput = false;
};

// Runs argv[0] (looked up on PATH when it holds no slash) with argv and the standard
// input of options.stdinData, waits for it and captures its standard output and
// error. Throws Error when it cannot be started, such as "exec systemctl: no such
// file or directory".
RunResult runCapture(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv[0] (a path) with argv in a session of its own, without waiting: no
// standard input, standard output and error appended to logPath (created 0644 when
// missing), the working directory changed to workDir when it is not empty. The child
// is not a child of the caller, so it outlives the caller and never becomes its
// zombie. Returns its process id. Throws Error when it cannot be started.
int startDetached(const std::vector<std::string>& argv, const std::string& logPath,
                  const std::string& workDir = "");

// Replaces this process's standard output and error by logPath, opened for appending
// (created 0644 when missing, never through a symbolic link). False, with both
// streams left as they were, when the file cannot be opened.
bool appendOutputTo(const std::string& logPath);

}  // namespace murkle::platform
