/*
 * Records every call the menu logic makes on the tray so tests can read it back afterwards. Items
 * are kept in creation order, each Item holding its own ItemState, and every change and every
 * snapshot takes the tray's one mutex mu_. run() plays the event loop: it calls onReady, then
 * blocks until quit() has been called at least once. Clicks are looked up under the lock and
 * delivered outside it.
 */
#include "tray/recording_tray.h"

#include <gtest/gtest.h>

namespace murkle::tray::testing {

// A menu item handed out by addItem or addSubItem; its state is guarded by the owning tray's mutex
// rather than one of its own, so a snapshot of all items never sees a half-applied change.
class RecordingTray::Item : public MenuItem {
 public:
  Item(RecordingTray& owner, ItemState state) : owner_(owner), state_(std::move(state)) {}
  void setTitle(const std::string& title) override { update([&](ItemState& s) { s.title = title; }); }
  void disable() override { update([](ItemState& s) { s.enabled = false; }); }
  void hide() override { update([](ItemState& s) { s.visible = false; }); }
  void show() override { update([](ItemState& s) { s.visible = true; }); }
  // Takes no lock: the tray methods that call it already hold mu_, and std::mutex is not
  // recursive, so locking here would deadlock.
  ItemState state() const { return state_; }

 private:
  template <class Fn>
  void update(Fn fn) {
    std::lock_guard lock(owner_.mu_);
    fn(state_);
  }
  RecordingTray& owner_;
  ItemState state_;
};

RecordingTray::RecordingTray() = default;
RecordingTray::~RecordingTray() = default;

void RecordingTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  onReady();
  std::unique_lock lock(mu_);
  // The predicate lets a quit() that came before run() return at once, and it absorbs spurious
  // wakeups.
  quitCv_.wait(lock, [&] { return quitCalls_ > 0; });
  // Released before onExit so the callback can use the tray's locking methods.
  lock.unlock();
  if (onExit) onExit();
}

void RecordingTray::setIcon(const Bytes& ico) {
  std::lock_guard lock(mu_);
  icon_ = ico;
}

void RecordingTray::setTooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

MenuItem* RecordingTray::addItem(const std::string& title, const std::string& tooltip) {
  return addSubItem(nullptr, title, tooltip);
}

MenuItem* RecordingTray::addSubItem(MenuItem* parent, const std::string& title, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  int parentIndex = -1;
  for (size_t i = 0; i < items_.size(); ++i) {
    // A null or foreign parent matches no entry and leaves -1, so the item is recorded as top
    // level.
    if (items_[i].get() == parent) parentIndex = static_cast<int>(i);
  }
  // The new item's index is its position in items_, which is the number that ItemState.parent of
  // its children refers to.
  items_.push_back(std::make_unique<Item>(*this, ItemState{title, tooltip, true, true, parentIndex}));
  return items_.back().get();
}

void RecordingTray::addSeparator() {
  std::lock_guard lock(mu_);
  ++separators_;
}

void RecordingTray::quit() {
  std::lock_guard lock(mu_);
  // A counter rather than a flag, so tests can check that quit ran exactly once.
  ++quitCalls_;
  quitCv_.notify_all();
}

std::vector<ItemState> RecordingTray::items() const {
  std::lock_guard lock(mu_);
  std::vector<ItemState> out;
  for (const auto& it : items_) out.push_back(it->state());
  return out;
}

ItemState RecordingTray::item(size_t index) const {
  std::lock_guard lock(mu_);
  return items_.at(index)->state();
}

size_t RecordingTray::indexOf(const std::string& title) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < items_.size(); ++i) {
    ItemState s = items_[i]->state();
    if (s.parent == -1 && s.title == title) return i;
  }
  // A missing title records a non-fatal failure and returns 0, so the caller goes on with item 0.
  ADD_FAILURE() << "no menu item titled " << title;
  return 0;
}

std::string RecordingTray::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

Bytes RecordingTray::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

int RecordingTray::separators() const {
  std::lock_guard lock(mu_);
  return separators_;
}

int RecordingTray::quitCalls() const {
  std::lock_guard lock(mu_);
  return quitCalls_;
}

bool RecordingTray::click(size_t index) {
  MenuItem* item;
  {
    std::lock_guard lock(mu_);
    item = items_.at(index).get();
  }
  // mu_ is already released here, so code reached through the click that changes items, which
  // locks mu_, does not deadlock.
  return item->clicks().click();
}

}  // namespace murkle::tray::testing
