#pragma once
// The tray facility on libayatana-appindicator3 and GTK 3. GTK is used from the main
// thread only: every call from another thread is queued to the main loop.
// When no tray host runs (no StatusNotifier watcher and no XEmbed system tray), the
// same items are offered as buttons in a small window instead.

#include <memory>

#include "tray/facility.h"

namespace murkle::tray {

class GtkTray : public TrayFacility {
 public:
  GtkTray();
  ~GtkTray() override;

  // Throws Error when GTK cannot open a display.
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(const Bytes& ico) override;
  void setTooltip(const std::string& text) override;
  MenuItem* addItem(const std::string& title, const std::string& tooltip) override;
  MenuItem* addSubItem(MenuItem* parent, const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  void quit() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace murkle::tray
