#pragma once
// Where the daemon writes daemon.log when it runs in the background.

#include <string>

namespace murkle::tray {

// $XDG_STATE_HOME (or ~/.local/state) joined with murkle/logs; empty when no home
// directory is known.
std::string logDirPath();
// The path with the home directory shown as "~", for messages.
std::string shortPath(const std::string& path);
// "See ~/.local/state/murkle/logs/ for details." naming the actual log folder.
std::string logDirHint();

}  // namespace murkle::tray
