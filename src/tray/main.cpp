// murkle-tray: the notification-area companion of murkle-syncd. It reads no arguments.

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "platform/dirs.h"
#include "tray/bridge.h"
#include "tray/gtk/gtk_tray.h"
#include "tray/ui.h"
#include "tray/zenity.h"

int main() {
  using namespace murkle::tray;
  std::signal(SIGPIPE, SIG_IGN);

  Syncd daemon;
  try {
    daemon = Syncd(resolveSyncd());
  } catch (const std::exception& e) {
    // The menu shows the not-found state; the program is not looked for again.
    std::cerr << "murkle-tray: " << e.what() << "\n";
  }

  GtkTray tray;
  ZenityDialogs dialogs;
  UiOptions options;
  options.log = &std::cerr;
  Ui ui(tray, dialogs, daemon, murkle::platform::homeDir(), options);
  try {
    tray.run([&] { ui.onReady(); }, [] {});
  } catch (const std::exception& e) {
    std::cerr << "murkle-tray: " << e.what() << "\n";
    std::cerr.flush();
    std::_Exit(1);
  }
  // Handlers may still wait for a dialog or a daemon command; they end with the
  // process. The daemon's own process is not touched.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}
