#pragma once
// The desktop programs the tray starts: the clipboard tools, xdg-open and notify-send.

#include <string>

namespace murkle::tray {

// The first executable regular file `name` in the absolute directories of pathEnv;
// empty when there is none.
std::string findProgram(const std::string& name, const std::string& pathEnv);
// findProgram with this process's PATH.
std::string findProgram(const std::string& name);

// Puts the text on the clipboard with wl-copy (under Wayland) or xclip, through their
// standard input. Failures are ignored.
void copyText(const std::string& text);
// Starts xdg-open on the path without waiting; failures are ignored.
void openInFileManager(const std::string& path);
// A desktop notification through notify-send, when it is installed. Never throws.
void desktopNotify(const std::string& title, const std::string& body);

}  // namespace murkle::tray
