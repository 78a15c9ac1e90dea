#pragma once
// A Ui on the recording tray, scripted dialogs and a scripted daemon, with the menu's
// item indices.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tray/recording_tray.h"
#include "tray/scripted.h"
#include "tray/ui.h"

namespace murkle::tray::testing {

// Indices of the top-level items in creation order; the 24 folder slots follow "Folders".
namespace items {
constexpr size_t kStatus = 0, kDetail = 1, kCta = 2, kSignIn = 3, kJoin = 4, kFolders = 5, kSlot0 = 6;
constexpr size_t kAddFolder = kSlot0 + 24, kPause = kAddFolder + 1, kOpenLogs = kPause + 1, kRefresh = kOpenLogs + 1,
                 kReset = kRefresh + 1, kAddDevice = kReset + 1, kApprove = kAddDevice + 1, kQuit = kApprove + 1;
}  // namespace items

inline std::string statusJson(const std::string& state, int folders, bool paused = false) {
  std::string list;
  for (int i = 0; i < folders; ++i) {
    list += std::string(i ? "," : "") + R"({"local_path":"/data/f)" + std::to_string(i) + R"(","prefix":"F)" +
            std::to_string(i) + R"(","primary":false})";
  }
  return R"({"schema":1,"folders":)" + (folders ? "[" + list + "]" : std::string("null")) +
         R"(,"tracked_files":2,"paused":)" + (paused ? "true" : "false") + R"(,"state":")" + state + R"("})";
}

struct Fixture {
  RecordingTray tray;
  ScriptedDialogs dialogs;
  ScriptedDaemon daemon;
  std::unique_ptr<Ui> ui;

  explicit Fixture(bool found = true, UiOptions options = quiet()) {
    ui = std::make_unique<Ui>(tray, dialogs, found ? daemon.syncd() : Syncd(), "/home/ann", std::move(options));
    ui->onReady();
  }
  ~Fixture() { ui->stop(); }

  static UiOptions quiet() {
    UiOptions o;
    o.periodicRefresh = false;
    return o;
  }
  std::string title(size_t i) const { return tray.item(i).title; }
  bool visible(size_t i) const { return tray.item(i).visible; }
  // Clicks once the item's task waits (a click before that would be dropped).
  void click(size_t i) {
    for (int tries = 0; tries < 500 && !tray.click(i); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// Waits until pred holds (the handlers run on their own tasks).
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace murkle::tray::testing
