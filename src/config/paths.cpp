/*
 * Builds paths inside the program's per-user configuration directory and creates that directory
 * with mode 0700 on every call, including each configFile call.
 */
#include "config/paths.h"

#include "base/error.h"
#include "base/files.h"
#include "platform/dirs.h"

namespace murkle::config {

std::string configDir() {
  std::string base = wrapErrors("locate user config dir", [] { return platform::userConfigDir(); });
  std::string dir = joinPath(base, "murkle-syncd");
  wrapErrors("create config dir", [&] { makeDirs(dir, 0700); });
  return dir;
}

std::string configFile(const std::string& name) { return joinPath(configDir(), name); }

}  // namespace murkle::config
