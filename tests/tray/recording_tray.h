#pragma once
// A tray facility that records what the menu logic did to it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tray/facility.h"

namespace murkle::tray::testing {

struct ItemState {
  std::string title;
  std::string tooltip;
  bool visible = true;
  bool enabled = true;
  int parent = -1;  // index of the parent item, -1 for top level
};

class RecordingTray : public TrayFacility {
 public:
  RecordingTray();
  ~RecordingTray() override;

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(const Bytes& ico) override;
  void setTooltip(const std::string& text) override;
  MenuItem* addItem(const std::string& title, const std::string& tooltip) override;
  MenuItem* addSubItem(MenuItem* parent, const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  void quit() override;

  // Snapshots, safe while tasks change the menu.
  std::vector<ItemState> items() const;
  ItemState item(size_t index) const;
  // The first top-level item whose title is `title`; fails the test when missing.
  size_t indexOf(const std::string& title) const;
  std::string tooltip() const;
  Bytes icon() const;
  int separators() const;
  int quitCalls() const;
  // Delivers a click; false when the item's task was busy and dropped it.
  bool click(size_t index);

 private:
  class Item;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Item>> items_;
  std::string tooltip_;
  Bytes icon_;
  int separators_ = 0;
  int quitCalls_ = 0;
  std::condition_variable quitCv_;
};

}  // namespace murkle::tray::testing
