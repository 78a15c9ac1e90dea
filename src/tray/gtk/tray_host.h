#pragma once
// Whether anything can show a tray icon in this session.

namespace murkle::tray {

// True when a StatusNotifier watcher owns its name on the session bus or an XEmbed
// system tray owns the tray selection of the display's screen. Call on the GTK thread
// after GTK is initialised.
bool trayHostPresent();

}  // namespace murkle::tray
