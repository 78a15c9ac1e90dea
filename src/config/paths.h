#pragma once

#include <string>

namespace murkle::config {

// The per-user configuration directory (…/murkle-syncd), created 0700 on every call.
// Errors: "locate user config dir: …", "create config dir: …".
std::string configDir();
// configDir() joined with a file name.
std::string configFile(const std::string& name);

}  // namespace murkle::config
