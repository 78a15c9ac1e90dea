/*
 * Ui keeps the tray menu in step with the daemon. onReady builds every item once, then starts one
 * jthread per clickable item that blocks on that item's clicks and runs its handler, plus an
 * optional thread that calls refresh once per period. refresh picks one of three fallback displays
 * (not found, sign-in needed, not reachable) or draws the full status report. mu_ guards the
 * folder paths and the enrolled flag that click threads read, and logMu_ guards the last logged
 * status. stop, which the destructor also runs, ends and joins all threads.
 */
#include "tray/ui.h"

#include <condition_variable>
#include <iostream>

#include "tray/actions.h"
#include "tray/icon.h"
#include "tray/status_text.h"

namespace murkle::tray {

// Only references to tray and dialogs are kept, so both must outlive the Ui.
Ui::Ui(TrayFacility& tray, Dialogs& dialogs, Syncd daemon, std::string home, UiOptions options)
    : tray_(tray), dialogs_(dialogs), daemon_(std::move(daemon)), home_(std::move(home)), options_(std::move(options)) {}

// Joins the task threads before the members they use are destroyed.
Ui::~Ui() { stop(); }

// The menu must exist before startTasks, because the tasks capture item pointers.
void Ui::onReady() {
  tray_.setIcon(trayIconIco());
  tray_.setTooltip("Murkle sync");
  buildMenu();
  if (!daemon_.found()) setStatusLines("murkle-syncd not found", "Install it, then reopen this app");
  startTasks();
}

// All kFolderSlots folder sub-items are created up front and hidden, because setFolders only
// retitles them and shows or hides them.
void Ui::buildMenu() {
  statusIt_ = tray_.addItem("Loading…", "Current sync status");
  statusIt_->disable();
  detailIt_ = tray_.addItem("", "Tracked files and last sync time");
  detailIt_->disable();
  firstFolderCtaIt_ = tray_.addItem("Add a folder to seal →",
                                    "Pick a folder to start syncing — do this now to secure your files");
  firstFolderCtaIt_->hide();
  signInIt_ = tray_.addItem("Sign In…", "Sign in with your email and password to start syncing");
  signInIt_->hide();
  joinIt_ = tray_.addItem("Join with Code…", "Add this computer to your account with a one-time code (no password)");
  joinIt_->hide();
  tray_.addSeparator();
  foldersRoot_ = tray_.addItem("Folders", "Configured sync folders");
  for (auto& it : folderItems_) {
    it = tray_.addSubItem(foldersRoot_, "", "Open this folder in your file manager");
    it->hide();
  }
  addFolderIt_ = tray_.addItem("Add Folder…", "Pick a folder to start syncing");
  tray_.addSeparator();
  pauseIt_ = tray_.addItem("Pause Syncing", "Pause or resume background sync");
  openLogsIt_ = tray_.addItem("Open Logs", "Open the syncd logs");
  refreshIt_ = tray_.addItem("Refresh Now", "Run a sync pass now and re-read status");
  resetIt_ = tray_.addItem("Reset & Re-download…", "Clear local sync state and pull every file from the cloud again");
  tray_.addSeparator();
  addDeviceIt_ =
      tray_.addItem("Add Device…", "Create a one-time code to add another computer (no password needed there)");
  approveDeviceIt_ = tray_.addItem("Approve Device…", "Approve a device that's waiting to join your account");
  tray_.addSeparator();
  quitIt_ = tray_.addItem("Quit Menu", "Quit this menu bar app (background sync keeps running)");
}

// A folder task reads its path at click time through folderPath, so a click uses the slot's
// current path, and an empty slot does nothing.
void Ui::startTasks() {
  for (size_t k = 0; k < kFolderSlots; ++k) {
    tasks_.emplace_back([this, k](std::stop_token st) {
      itemTask(st, folderItems_[k], [this, k] {
        if (std::string path = folderPath(k); !path.empty()) dialogs_.openPath(path);
      });
    });
  }
  // Each handler is copied into its thread's lambda, so this local array can go out of scope. The
  // call-to-action item and Add Folder both run onAddFolder.
  const std::pair<MenuItem*, std::function<void()>> handlers[] = {
      {firstFolderCtaIt_, [this] { onAddFolder(*this); }},
      {signInIt_, [this] { onSignIn(*this); }},
      {joinIt_, [this] { onJoin(*this); }},
      {addFolderIt_, [this] { onAddFolder(*this); }},
      {pauseIt_, [this] { onTogglePause(*this); }},
      {openLogsIt_, [this] { openLogs(dialogs_); }},
      {refreshIt_, [this] { onRefreshNow(*this); }},
      {resetIt_, [this] { onReset(*this); }},
      {addDeviceIt_, [this] { onAddDevice(*this); }},
      {approveDeviceIt_, [this] { onApproveDevice(*this); }},
      {quitIt_, [this] { quitOnce(); }},
  };
  for (const auto& [item, handler] : handlers) {
    tasks_.emplace_back([this, item = item, handler = handler](std::stop_token st) { itemTask(st, item, handler); });
  }
  // Without this thread, the display changes only when something calls refresh.
  if (options_.periodicRefresh) tasks_.emplace_back([this](std::stop_token st) { refreshTask(st); });
}

// Stop is requested on every thread before any is joined, so the threads wind down together
// instead of one after another.
void Ui::stop() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

// An exception from a handler is logged, and the loop keeps waiting, so one failed action does not
// end the item's thread.
void Ui::itemTask(std::stop_token stop, MenuItem* item, std::function<void()> handler) {
  while (item->clicks().wait(stop)) {
    try {
      handler();
    } catch (const std::exception& e) {
      std::cerr << "murkle-tray: " << e.what() << "\n";
    }
  }
}

// Refreshes follow a fixed grid of deadlines. With a 7 s period, a refresh that ends at 16 s has
// passed the deadlines at 7 and 14, so next moves to 21 and one refresh runs at once.
void Ui::refreshTask(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto period = options_.refreshPeriod;
  auto next = Clock::now() + period;
  // These exist only for a stoppable sleep. The predicate is always false, so wait_until returns
  // only at the deadline or when stop is requested.
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    refresh();
    // Ticks that passed during a slow refresh collapse into one immediate refresh.
    auto now = Clock::now();
    if (now >= next) {
      while (next <= now) next += period;
      continue;
    }
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, next, [] { return false; });
    // Advancing from the old deadline, not from now, keeps the spacing fixed.
    next += period;
  }
}

// Checks run in order: daemon present, enrollment, then status. A failed enrollment query is
// ignored.
void Ui::refresh() {
  if (!daemon_.found()) return showNotFound();
  std::optional<Enrolled> enrolled;
  try {
    enrolled = daemon_.enrolled();
  } catch (const std::exception&) {
    // Taken as enrolled: the status report decides.
  }
  // Only an explicit not-enrolled answer shows the sign-in items.
  if (enrolled && !enrolled->enrolled) return showNeedsEnroll();
  Status report;
  try {
    report = daemon_.statusJSON();
  } catch (const std::exception&) {
    return showNotReachable();
  }
  std::string label = stateLabel(report.State);
  setEnrolledControls(true);
  signInIt_->hide();
  joinIt_->hide();
  setStatusTitle(label);
  detailIt_->setTitle(detailLine(&report, options_.now()));
  tray_.setTooltip("Murkle sync — " + label);
  pauseIt_->setTitle(report.Paused ? "Resume Syncing" : "Pause Syncing");
  setFolders(report.Folders);
}

// Enrolled controls stay visible, but the folders are emptied. detailLine(nullptr) gives "syncd
// not reachable".
void Ui::showNotReachable() {
  setEnrolledControls(true);
  signInIt_->hide();
  joinIt_->hide();
  setStatusTitle("Not running");
  detailIt_->setTitle(detailLine(nullptr, options_.now()));
  tray_.setTooltip("Murkle sync — not running");
  pauseIt_->setTitle("Pause Syncing");
  setFolders({});
}

void Ui::showNeedsEnroll() {
  setStatusTitle("Sign in required");
  detailIt_->setTitle("Sign in to start syncing");
  tray_.setTooltip("Murkle — sign in required");
  signInIt_->show();
  joinIt_->show();
  setEnrolledControls(false);
  setFolders({});
}

// The folder slots are left as they are; setEnrolledControls(false) hides their root item.
void Ui::showNotFound() {
  setStatusTitle("murkle-syncd not found");
  detailIt_->setTitle("Install it, then reopen this app");
  tray_.setTooltip("Murkle sync — murkle-syncd not found");
  signInIt_->hide();
  joinIt_->hide();
  setEnrolledControls(false);
}

// The flag is stored before visibility changes because setFolders reads it to decide on the
// call-to-action. Turning controls on never shows that item here; setFolders does.
void Ui::setEnrolledControls(bool on) {
  {
    std::lock_guard lock(mu_);
    enrolledState_ = on;
  }
  for (MenuItem* it : {foldersRoot_, addFolderIt_, pauseIt_, resetIt_, addDeviceIt_, approveDeviceIt_}) {
    on ? it->show() : it->hide();
  }
  if (!on) firstFolderCtaIt_->hide();
}

// Folders beyond kFolderSlots are ignored. For example, showNotReachable calls
// setEnrolledControls(true) and then setFolders({}), which shows the call-to-action.
void Ui::setFolders(const std::vector<StatusFolder>& folders) {
  bool enrolled;
  {
    std::lock_guard lock(mu_);
    size_t n = std::min(folders.size(), kFolderSlots);
    for (size_t k = 0; k < kFolderSlots; ++k) {
      if (k < n) {
        folderItems_[k]->setTitle(folderLabel(folders[k].LocalPath, folders[k].Prefix));
        folderPaths_[k] = folders[k].LocalPath;
        folderItems_[k]->show();
      } else {
        folderPaths_[k].clear();
        folderItems_[k]->hide();
      }
    }
    foldersRoot_->setTitle(folders.empty() ? "Folders (none configured)" : "Folders");
    enrolled = enrolledState_;
  }
  // The decision uses the flag copied under the lock, so the item is changed after mu_ is
  // released.
  enrolled && folders.empty() ? firstFolderCtaIt_->show() : firstFolderCtaIt_->hide();
}

void Ui::setStatusLines(const std::string& status, const std::string& detail) {
  setStatusTitle(status);
  detailIt_->setTitle(detail);
}

// Logs only on change, so a status that repeats "Up to date" every refresh writes one line.
void Ui::setStatusTitle(const std::string& title) {
  statusIt_->setTitle(title);
  if (options_.log == nullptr) return;
  std::lock_guard lock(logMu_);
  if (title == loggedStatus_) return;
  loggedStatus_ = title;
  // One write, so a library warning on another thread cannot split the line.
  *options_.log << ("murkle-tray: status: " + title + "\n") << std::flush;
}

// An index out of range gives an empty path, like an unused slot.
std::string Ui::folderPath(size_t k) {
  std::lock_guard lock(mu_);
  return k < kFolderSlots ? folderPaths_[k] : std::string();
}

bool Ui::enrolledState() {
  std::lock_guard lock(mu_);
  return enrolledState_;
}

// exchange lets only the first caller reach tray_.quit, even when quit is requested from several
// threads.
void Ui::quitOnce() {
  if (!quitting_.exchange(true)) tray_.quit();
}

}  // namespace murkle::tray
