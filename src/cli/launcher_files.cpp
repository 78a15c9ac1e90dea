#include "cli/launcher_files.h"

namespace murkle::cli {

namespace {

bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Percent signs start specifiers in every unit setting.
std::string unitSpecifierSafe(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A double-quoted word of a unit setting: C escapes for backslash and quote.
std::string unitQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : unitSpecifierSafe(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> systemdUnitText(const std::string& exe, const std::string& logPath,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
  // systemd refuses these in a program path whatever the quoting, and a line break
  // cannot be written in any setting.
  if (exe.find_first_of("\"'\\") != std::string::npos || hasControl(exe) || hasControl(logPath)) {
    return std::nullopt;
  }
  for (const auto& [k, v] : env) {
    if (hasControl(k) || hasControl(v)) return std::nullopt;
  }
  std::string text;
  text += "# Murkle sync daemon \u2014 user service (see murkle-syncd service install)\n";
  text += "[Unit]\n";
  text += "Description=Murkle sync daemon\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  for (const auto& [k, v] : env) text += "Environment=" + unitQuoted(k + "=" + v) + "\n";
  // The program path is never subject to $ expansion, so only specifiers need care.
  text += "ExecStart=\"" + unitSpecifierSafe(exe) + "\" daemon\n";
  // A daemon that ends on its own (another one holds the lock, no configuration) is
  // not restarted; one that crashes is.
  text += "Restart=on-abnormal\n";
  text += "RestartSec=10\n";
  text += "TimeoutStopSec=30\n";
  text += "StandardOutput=append:" + unitSpecifierSafe(logPath) + "\n";
  text += "StandardError=append:" + unitSpecifierSafe(logPath) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=default.target\n";
  return text;
}

std::string desktopExecArg(const std::string& arg) {
  // Quoting rule of the Exec key: inside double quotes, " ` $ and \ take a backslash.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string escapes of every desktop-entry value apply on top of the quoting, and
  // a literal percent sign is doubled so it is not taken for a field code.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostartEntryText(const std::string& exe, const std::string& logPath,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  std::string command;
  if (exe.find('=') == std::string::npos) {
    command = "env";
    for (const auto& [k, v] : env) command += " " + desktopExecArg(k + "=" + v);
    command += " " + desktopExecArg(std::string(kDaemonLogEnv) + "=" + logPath) + " ";
  }
  command += desktopExecArg(exe) + " daemon";

  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Murkle Sync\n";
  text += "Comment=Murkle sync daemon \u2014 user autostart (see murkle-syncd service install)\n";
  text += "Exec=" + command + "\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace murkle::cli
