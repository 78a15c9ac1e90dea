// The menu: its layout, the display states a refresh produces, click handling and the
// refresh schedule, against the recording tray and a scripted daemon.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tray/icon.h"
#include "tray/ui_fixture.h"

namespace murkle::tray {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Fixture;
using testing::RecordingTray;
using testing::ScriptedDaemon;
using testing::ScriptedDialogs;
using testing::statusJson;
using namespace testing::items;

// The menu built by onReady before any refresh: 14 top-level entries and 24 folder slots.
TEST(UiMenu, LayoutAtStart) {
  Fixture f;
  auto items = f.tray.items();
  ASSERT_EQ(items.size(), 14u + 24u);
  struct Row {
    size_t index;
    const char* title;
    const char* tooltip;
    bool visible;
  } rows[] = {
      {kStatus, "Loading…", "Current sync status", true},
      {kDetail, "", "Tracked files and last sync time", true},
      {kCta, "Add a folder to seal →", "Pick a folder to start syncing — do this now to secure your files", false},
      {kSignIn, "Sign In…", "Sign in with your email and password to start syncing", false},
      {kJoin, "Join with Code…", "Add this computer to your account with a one-time code (no password)", false},
      {kFolders, "Folders", "Configured sync folders", true},
      {kAddFolder, "Add Folder…", "Pick a folder to start syncing", true},
      {kPause, "Pause Syncing", "Pause or resume background sync", true},
      {kOpenLogs, "Open Logs", "Open the syncd logs", true},
      {kRefresh, "Refresh Now", "Run a sync pass now and re-read status", true},
      {kReset, "Reset & Re-download…", "Clear local sync state and pull every file from the cloud again", true},
      {kAddDevice, "Add Device…", "Create a one-time code to add another computer (no password needed there)", true},
      {kApprove, "Approve Device…", "Approve a device that's waiting to join your account", true},
      {kQuit, "Quit Menu", "Quit this menu bar app (background sync keeps running)", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(items[r.index].title, r.title);
    EXPECT_EQ(items[r.index].tooltip, r.tooltip) << r.title;
    EXPECT_EQ(items[r.index].visible, r.visible) << r.title;
    EXPECT_EQ(items[r.index].parent, -1) << r.title;
    // Only the status and detail lines are disabled.
    EXPECT_EQ(items[r.index].enabled, r.index != kStatus && r.index != kDetail) << r.title;
  }
  for (size_t k = 0; k < 24; ++k) {
    // Every slot hangs under Folders and starts hidden.
    EXPECT_EQ(items[kSlot0 + k].parent, static_cast<int>(kFolders));
    EXPECT_FALSE(items[kSlot0 + k].visible);
    EXPECT_EQ(items[kSlot0 + k].tooltip, "Open this folder in your file manager");
  }
  EXPECT_EQ(f.tray.separators(), 4);
  EXPECT_EQ(f.tray.tooltip(), "Murkle sync");
  // The icon is an ICO holding four PNG images, the smallest 16 and the largest 256 pixels wide.
  auto images = icoPngImages(f.tray.icon());
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].width, 16);
  EXPECT_EQ(images[3].width, 256);
}

TEST(UiMenu, NotFound) {
  // Passes a default-constructed Syncd, the case the titles below report as not found.
  Fixture f(false);
  EXPECT_EQ(f.title(kStatus), "murkle-syncd not found");
  EXPECT_EQ(f.title(kDetail), "Install it, then reopen this app");
  f.ui->refresh();
  EXPECT_EQ(f.tray.tooltip(), "Murkle sync — murkle-syncd not found");
  for (size_t i : {kSignIn, kJoin, kCta, kFolders, kAddFolder, kPause, kReset, kAddDevice, kApprove}) {
    EXPECT_FALSE(f.visible(i)) << f.title(i);
  }
  for (size_t i : {kStatus, kDetail, kOpenLogs, kRefresh, kQuit}) EXPECT_TRUE(f.visible(i)) << f.title(i);
  // Actions do nothing at all without the program.
  f.click(kSignIn);
  f.click(kAddDevice);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.dialogs.shown().empty());
}

TEST(UiMenu, SignInRequired) {
  Fixture f;
  f.daemon.onJson("enrolled", R"({"enrolled":false,"server_url":"http://localhost:8080"})");
  f.ui->refresh();
  EXPECT_EQ(f.title(kStatus), "Sign in required");
  EXPECT_EQ(f.title(kDetail), "Sign in to start syncing");
  EXPECT_EQ(f.tray.tooltip(), "Murkle — sign in required");
  EXPECT_TRUE(f.visible(kSignIn));
  EXPECT_TRUE(f.visible(kJoin));
  // Not enrolled never shows the call to action.
  for (size_t i : {kCta, kFolders, kAddFolder, kPause, kReset, kAddDevice, kApprove}) EXPECT_FALSE(f.visible(i));
  // When the device is not enrolled, status is never queried.
  EXPECT_EQ(f.daemon.commands(), (std::vector<std::string>{"enrolled"}));
}

TEST(UiMenu, EnrolledWithMoreFoldersThanSlots) {
  Fixture f;
  f.daemon.onJson("enrolled", R"({"enrolled":true})");
  // 25 folders for 24 slots, so the 25th is not shown.
  f.daemon.onJson("status", statusJson("up_to_date", 25));
  f.ui->refresh();
  EXPECT_EQ(f.title(kStatus), "Up to date");
  EXPECT_EQ(f.title(kDetail), "2 files · never synced");
  EXPECT_EQ(f.tray.tooltip(), "Murkle sync — Up to date");
  EXPECT_EQ(f.title(kFolders), "Folders");
  EXPECT_FALSE(f.visible(kCta));
  for (size_t k = 0; k < 24; ++k) EXPECT_TRUE(f.visible(kSlot0 + k));
  // statusJson names folder i "/data/fi" with prefix "Fi", so slot 23 shows the 24th folder.
  EXPECT_EQ(f.title(kSlot0 + 23), "F23  →  /data/f23");
  EXPECT_EQ(f.ui->folderPath(23), "/data/f23");
  for (size_t i : {kFolders, kAddFolder, kPause, kReset, kAddDevice, kApprove}) EXPECT_TRUE(f.visible(i));
  EXPECT_FALSE(f.visible(kSignIn));

  // Fewer folders later: the freed slots are hidden and cleared; a click on one does nothing.
  f.daemon.onJson("status", statusJson("syncing", 1, true));
  f.ui->refresh();
  EXPECT_EQ(f.title(kStatus), "Syncing…");
  EXPECT_EQ(f.title(kPause), "Resume Syncing");
  EXPECT_TRUE(f.visible(kSlot0));
  EXPECT_FALSE(f.visible(kSlot0 + 1));
  EXPECT_EQ(f.ui->folderPath(1), "");
  f.click(kSlot0 + 1);
  f.click(kSlot0);
  // Waits for the open from slot 0, then gives any late entry from slot 1 time to appear before
  // counting.
  ASSERT_TRUE(eventually([&] { return !f.dialogs.shown().empty(); }));
  std::this_thread::sleep_for(20ms);
  auto shown = f.dialogs.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "open");
  EXPECT_EQ(shown[0].text, "/data/f0");
}

TEST(UiMenu, EnrolledWithoutFoldersShowsTheCallToAction) {
  Fixture f;
  f.daemon.onJson("enrolled", R"({"enrolled":true})");
  f.daemon.onJson("status", statusJson("idle", 0));
  f.ui->refresh();
  EXPECT_EQ(f.title(kStatus), "Idle — nothing synced yet");
  EXPECT_EQ(f.title(kFolders), "Folders (none configured)");
  EXPECT_TRUE(f.visible(kCta));
  EXPECT_TRUE(f.ui->enrolledState());
}

TEST(UiMenu, FailingEnrolledQueryStillShowsStatus) {
  Fixture f;
  // A failed enrolled query does not count as signed out: status is still read and the enrolled
  // items are shown.
  f.daemon.onFailure("enrolled", "error: boom");
  f.daemon.onJson("status", statusJson("error", 1));
  f.ui->refresh();
  EXPECT_EQ(f.title(kStatus), "Error");
  EXPECT_TRUE(f.visible(kAddFolder));
  EXPECT_FALSE(f.visible(kSignIn));
}

TEST(UiMenu, StatusUnreachable) {
  Fixture f;
  f.daemon.onJson("enrolled", R"({"enrolled":true})");
  f.daemon.onJson("status", statusJson("up_to_date", 2, true));
  f.ui->refresh();
  // After a good refresh, a failing status clears what it showed: the pause title and the folder
  // slots. The call to action appears because no folders are known, and Add Device stays because
  // the enrolled query still succeeds.
  f.daemon.onFailure("status", "error: read state: corrupt");
  f.ui->refresh();
  EXPECT_EQ(f.title(kStatus), "Not running");
  EXPECT_EQ(f.title(kDetail), "syncd not reachable");
  EXPECT_EQ(f.tray.tooltip(), "Murkle sync — not running");
  EXPECT_EQ(f.title(kPause), "Pause Syncing");
  EXPECT_FALSE(f.visible(kSlot0));
  EXPECT_TRUE(f.visible(kCta));
  EXPECT_TRUE(f.visible(kAddDevice));
}

TEST(UiClicks, BusyItemDropsClicksAndQuitHappensOnce) {
  Fixture f;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Two folder answers: one for the held click and one for the click after release.
  f.dialogs.answerFolder(std::nullopt);
  f.dialogs.answerFolder(std::nullopt);
  // The hook holds the first folder picker open until release is set, which keeps the Add Folder
  // task busy.
  f.dialogs.onNextDialog([&] {
    entered.set_value();
    released.wait();
  });
  f.click(kAddFolder);
  entered.get_future().wait();
  // The handler is inside the folder picker: more clicks on the same item are dropped,
  // while another item's task still takes its click.
  EXPECT_FALSE(f.tray.click(kAddFolder));
  EXPECT_FALSE(f.tray.click(kAddFolder));
  // Quit has its own task, so these clicks are taken while Add Folder is busy.
  f.click(kQuit);
  f.click(kQuit);
  release.set_value();
  // Once the handler returned, the item takes a click again.
  ASSERT_TRUE(eventually([&] { return f.tray.click(kAddFolder); }));
  // Each of the two delivered clicks records one folder dialog; the dropped ones record none.
  ASSERT_TRUE(eventually([&] { return f.dialogs.shown().size() == 2; }));
  f.dialogs.expectScriptUsed();
  EXPECT_TRUE(eventually([&] { return f.tray.quitCalls() == 1; }));
  // The pause gives a second quit time to appear, which would happen if both Quit clicks had
  // acted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.tray.quitCalls(), 1);
}

TEST(UiRefresh, ImmediateThenPeriodicWithMissedTicksDropped) {
  std::atomic<int> refreshes{0};
  UiOptions options;
  // A 400 ms period with periodic refresh left on, unlike the fixture's quiet options.
  options.refreshPeriod = 400ms;
  RecordingTray tray;
  ScriptedDialogs dialogs;
  ScriptedDaemon daemon;
  daemon.onCall("enrolled", [&](const testing::Call&) {
    // The first refresh is slow: five ticks pass meanwhile.
    if (refreshes.fetch_add(1) == 0) std::this_thread::sleep_for(2000ms);
    return CommandOutput{R"({"enrolled":false})", "", ""};
  });
  auto start = std::chrono::steady_clock::now();
  Ui ui(tray, dialogs, daemon.syncd(), "/home/ann", options);
  ui.onReady();
  ASSERT_TRUE(eventually([&] { return refreshes.load() >= 1; }));
  // The first refresh starts at once, not after one period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // Waits past the 2000 ms slow call; the ticks at 400, 800, 1200, 1600 and 2000 ms all fell
  // inside it.
  std::this_thread::sleep_until(start + 2200ms);
  // The missed ticks collapsed into one refresh right after the slow one.
  EXPECT_EQ(refreshes.load(), 2);
  // Later ticks keep refreshing after the collapsed one.
  ASSERT_TRUE(eventually([&] { return refreshes.load() >= 3; }));
  ui.stop();
}

}  // namespace
}  // namespace murkle::tray
