#include "tray/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/files.h"
#include "platform/spawn.h"

namespace murkle::tray {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Runs a short-lived helper with its outputs discarded, so a background copy it leaves
// behind (as the clipboard tools do) cannot hold us up.
void runQuietly(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  try {
    platform::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    opts.discardOutput = true;
    opts.stdinData = input;
    platform::runCapture(argv, opts);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string findProgram(const std::string& name, const std::string& pathEnv) {
  // Relative entries (the empty one means ".") are skipped: what they find depends on
  // the directory the tray happened to start in.
  size_t pos = 0;
  while (pos <= pathEnv.size()) {
    size_t colon = pathEnv.find(':', pos);
    if (colon == std::string::npos) colon = pathEnv.size();
    std::string dir = pathEnv.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = joinPath(dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  return findProgram(name, path ? path : "");
}

void copyText(const std::string& text) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    if (std::string wl = findProgram("wl-copy"); !wl.empty()) return runQuietly({wl}, text);
  }
  if (std::string xclip = findProgram("xclip"); !xclip.empty()) {
    runQuietly({xclip, "-selection", "clipboard"}, text);
  }
}

void openInFileManager(const std::string& path) {
  std::string opener = findProgram("xdg-open");
  if (opener.empty() || path.empty()) return;
  // A name that starts with a dash must not read as an option of xdg-open.
  std::string target = path[0] == '-' ? "./" + path : path;
  try {
    platform::startDetached({opener, target}, "/dev/null");
  } catch (const std::exception&) {
  }
}

void desktopNotify(const std::string& title, const std::string& body) {
  std::string notifier = findProgram("notify-send");
  if (notifier.empty()) return;
  // Not waited for: without a notification service it may take a while to give up.
  // "--" keeps a title that starts with a dash from reading as an option.
  try {
    platform::startDetached({notifier, "--app-name=Murkle", "--", title, body}, "/dev/null");
  } catch (const std::exception&) {
  }
}

}  // namespace murkle::tray
