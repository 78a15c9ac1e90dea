/*
 * Derives the daemon's log folder from the user state directory and writes paths with the home
 * folder as "~" for messages.
 */
#include "tray/log_dir.h"

#include "base/files.h"
#include "platform/dirs.h"

namespace murkle::tray {

std::string logDirPath() {
  try {
    return joinPath(joinPath(platform::userStateDir(), "murkle"), "logs");
  } catch (const std::exception&) {
    return {};
  }
}

std::string shortPath(const std::string& path) {
  std::string home = platform::homeDir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" is never abbreviated, and the match must end at a path boundary: /home/u2 is not
  // shortened when home is /home/u.
  if (home.size() > 1 && path.compare(0, home.size(), home) == 0 &&
      (path.size() == home.size() || path[home.size()] == '/')) {
    return "~" + path.substr(home.size());
  }
  return path;
}

std::string logDirHint() {
  std::string dir = logDirPath();
  // Falls back to the usual default so the hint still names a folder.
  if (dir.empty()) dir = "~/.local/state/murkle/logs";
  return "See " + shortPath(dir) + "/ for details.";
}

}  // namespace murkle::tray
