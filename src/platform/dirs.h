#pragma once
// Per-user locations on Linux (XDG base directories).

#include <string>

namespace murkle::platform {

// $HOME, else the password database; empty when neither names one.
std::string homeDir();
// $XDG_CONFIG_HOME or ~/.config. Throws when no home directory can be found.
std::string userConfigDir();
// $XDG_DATA_HOME or ~/.local/share.
std::string userDataDir();
// $XDG_STATE_HOME or ~/.local/state.
std::string userStateDir();
// The running executable's path with links resolved.
std::string executablePath();
std::string hostName();

}  // namespace murkle::platform
