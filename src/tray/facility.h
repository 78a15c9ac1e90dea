#pragma once
// The notification-area facility the menu logic drives: an icon with a tooltip and a
// menu of items. Two implementations: the appindicator/GTK backend and a recording
// fake for tests. Every method may be called from any thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/bytes.h"

namespace murkle::tray {

// Hands clicks to the one task that waits for them. A click that arrives while the
// task is busy with the previous one is dropped, not queued.
class ClickGate {
 public:
  // Delivers a click; false when nobody was waiting, so it was dropped.
  bool click();
  // Blocks until a click arrives; false when stop was requested first.
  bool wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool waiting_ = false;
  bool pending_ = false;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void disable() = 0;
  virtual void hide() = 0;
  virtual void show() = 0;

  ClickGate& clicks() { return clicks_; }

 private:
  ClickGate clicks_;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  // Runs the facility's loop on the calling thread until quit(); onReady runs once the
  // facility can take items, onExit when the loop ends.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // The icon as an ICO container of PNG images.
  virtual void setIcon(const Bytes& ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Items live as long as the facility.
  virtual MenuItem* addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual MenuItem* addSubItem(MenuItem* parent, const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  virtual void quit() = 0;
};

}  // namespace murkle::tray
