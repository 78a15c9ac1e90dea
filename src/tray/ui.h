#pragma once
// The tray's state record: the menu, its display states and the tasks that wait for
// clicks and refresh the display from the daemon's reports.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "tray/bridge.h"
#include "tray/dialogs.h"
#include "tray/facility.h"

namespace murkle::tray {

inline constexpr size_t kFolderSlots = 24;

struct UiOptions {
  std::chrono::milliseconds refreshPeriod{std::chrono::seconds(7)};
  // Without it the display is refreshed only when asked (tests drive it themselves).
  bool periodicRefresh = true;
  std::function<Time()> now = [] { return Time::now(); };
  // Gets one line whenever the status line changes ("status: Up to date"); none when null.
  std::ostream* log = nullptr;
};

class Ui {
 public:
  Ui(TrayFacility& tray, Dialogs& dialogs, Syncd daemon, std::string home, UiOptions options = {});
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // Icon, tooltip and menu, then one task per item and the refresh task.
  void onReady();
  // Ends the tasks and waits for them; a handler still running is waited for.
  void stop();

  // Re-reads the daemon's reports and redraws the display. Never shows a dialog.
  void refresh();
  void showNotFound();
  void showNeedsEnroll();
  void setEnrolledControls(bool on);
  void setFolders(const std::vector<StatusFolder>& folders);
  // Transient texts of an action; the next refresh replaces them.
  void setStatusLines(const std::string& status, const std::string& detail);

  const Syncd& daemon() const { return daemon_; }
  Dialogs& dialogs() { return dialogs_; }
  const std::string& home() const { return home_; }
  // The local path behind folder slot k, empty when unused.
  std::string folderPath(size_t k);
  bool enrolledState();
  void quitOnce();

 private:
  void buildMenu();
  void startTasks();
  void itemTask(std::stop_token stop, MenuItem* item, std::function<void()> handler);
  void refreshTask(std::stop_token stop);
  void showNotReachable();
  void setStatusTitle(const std::string& title);

  TrayFacility& tray_;
  Dialogs& dialogs_;
  Syncd daemon_;
  std::string home_;
  UiOptions options_;

  MenuItem* statusIt_ = nullptr;
  MenuItem* detailIt_ = nullptr;
  MenuItem* firstFolderCtaIt_ = nullptr;
  MenuItem* signInIt_ = nullptr;
  MenuItem* joinIt_ = nullptr;
  MenuItem* foldersRoot_ = nullptr;
  std::array<MenuItem*, kFolderSlots> folderItems_{};
  MenuItem* addFolderIt_ = nullptr;
  MenuItem* pauseIt_ = nullptr;
  MenuItem* openLogsIt_ = nullptr;
  MenuItem* refreshIt_ = nullptr;
  MenuItem* resetIt_ = nullptr;
  MenuItem* addDeviceIt_ = nullptr;
  MenuItem* approveDeviceIt_ = nullptr;
  MenuItem* quitIt_ = nullptr;

  std::mutex mu_;  // guards folderPaths_ and enrolledState_
  std::array<std::string, kFolderSlots> folderPaths_;
  bool enrolledState_ = false;

  std::mutex logMu_;  // guards loggedStatus_
  std::string loggedStatus_;

  std::atomic<bool> quitting_{false};
  std::vector<std::jthread> tasks_;
};

}  // namespace murkle::tray
