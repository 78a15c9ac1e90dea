/*
 * Resolves per-user directories, the running executable's path and the host name on Linux; each
 * XDG directory falls back to a path under the home directory.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/error.h"

namespace murkle::platform {

std::string homeDir() {
  // An empty $HOME counts as unset, so the password database is tried next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

namespace {
std::string xdgDir(const char* var, const char* fallback) {
  // Relative values are invalid per the XDG rules and are ignored.
  if (const char* v = std::getenv(var); v && v[0] == '/') return v;
  std::string home = homeDir();
  if (home.empty()) throw errorf("neither ${} nor $HOME are defined", var);
  // For example, with $XDG_DATA_HOME unset and home /home/u, userDataDir gives
  // /home/u/.local/share.
  return home + "/" + fallback;
}
}  // namespace

std::string userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::string userDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }
std::string userStateDir() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw errnoError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

std::string hostName() {
  // The zeroed buffer and a size one short of it keep a terminating NUL even when the name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw errnoError("gethostname", "", errno);
  return buf;
}

}  // namespace murkle::platform
