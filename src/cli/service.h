#pragma once
// The per-user background service on Linux: the installed program, the daemon log and
// the launcher that starts the daemon at login (a systemd user unit when the user's
// service manager answers, otherwise an XDG autostart entry plus a direct start).

#include <string>
#include <vector>

#include "base/io.h"

namespace murkle::cli {

// `service install|uninstall|start|stop|restart|status`.
void cmdService(const std::vector<std::string>& args, Io& io);
void cmdServiceInstall(const std::vector<std::string>& args, Io& io);
void cmdServiceUninstall(const std::vector<std::string>& args, Io& io);
// Starts the installed daemon unless one runs already. Prints nothing.
void cmdServiceStart(const std::vector<std::string>& args, Io& io);
void cmdServiceRestart(const std::vector<std::string>& args, Io& io);
void cmdServiceStatus(const std::vector<std::string>& args, Io& io);

// True when a launcher file (systemd unit or autostart entry) exists.
bool serviceInstalled();

// Stops every running daemon of this user and configuration other than the calling
// process: through the service manager when the unit is installed, then SIGTERM, a
// grace period and SIGKILL. Throws Error when one could not be stopped.
void stopDaemon();

// True when a daemon of this user and configuration other than the caller runs.
bool daemonRunning();

// Starts `exe daemon` without waiting, output appended to the log, unless a daemon
// runs already. Uses the service manager when the systemd unit is installed.
void startDaemon(const std::string& exe, const std::string& logPath);

// Where `service install` puts the program: on "linux" a source already in
// /usr/local/bin is used in place; otherwise the per-user path.
std::string installBinPath(const std::string& platform, const std::string& source,
                           const std::string& perUserPath);

// Atomic replace of dest with a copy of source, mode 0755.
void copyExecutable(const std::string& source, const std::string& dest);

// Locations. Each throws when the home directory cannot be found.
std::string installedBinPath();  // the per-user copy, ~/.local/bin/murkle-syncd
std::string serviceLogDir();     // $XDG_STATE_HOME/murkle/logs
std::string daemonLogPath();     // serviceLogDir()/daemon.log
std::string systemdUnitPath();   // $XDG_CONFIG_HOME/systemd/user/murkle-syncd.service
std::string autostartPath();     // $XDG_CONFIG_HOME/autostart/murkle-syncd.desktop

}  // namespace murkle::cli
