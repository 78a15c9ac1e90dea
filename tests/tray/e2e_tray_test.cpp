// The tray's actions against the real murkle-syncd in scratch homes and the real
// murkle-server: signing in, pausing, and adding a second computer by code and approval.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/fixture.h"
#include "tray/action_text.h"
#include "tray/actions.h"
#include "tray/status_text.h"
#include "tray/ui_fixture.h"

namespace murkle::tray {
namespace {

using namespace std::chrono_literals;
using e2e::RunOptions;
using e2e::ScratchHome;
using testing::RecordingTray;
using testing::ScriptedDialogs;
using namespace testing::items;

constexpr const char* kPassword = "tray test password";

// One computer: a scratch home, its tray's menu and dialogs, and a bridge that runs the
// real daemon program there. A stand-in systemctl answers for the service install, so
// no user service manager is touched and no background daemon starts.
struct Computer {
  ScratchHome home;
  RecordingTray tray;
  ScriptedDialogs dialogs;
  std::unique_ptr<Ui> ui;

  Computer() {
    std::string bin = home.path() + "/fakebin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin + "/systemctl", std::filesystem::perms::owner_all);

    auto env = home.env();
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    Syncd syncd(e2e::binaryFromEnv("MURKLE_SYNCD"), [env](const std::vector<std::string>& argv,
                                                          const std::optional<std::string>& input) {
      RunOptions options;
      options.env = env;
      options.stdinData = input;
      options.timeout = 360s;
      e2e::RunResult r = e2e::runBinary(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options);
      std::string error = r.status == 0 ? "" : "exit status " + std::to_string(r.status);
      return CommandOutput{r.out, r.out + r.err, error};
    });
    UiOptions options;
    options.periodicRefresh = false;
    ui = std::make_unique<Ui>(tray, dialogs, syncd, home.path(), options);
    ui->onReady();
  }
  ~Computer() { ui->stop(); }

  std::string title(size_t i) const { return tray.item(i).title; }
  void scriptJoin(const std::string& url, const std::string& token, const std::string& name) {
    dialogs.answerText(url);
    dialogs.answerText(token);
    dialogs.answerText(name);
  }
};

class TrayEndToEnd : public e2e::ServerSuite {};

TEST_F(TrayEndToEnd, SignInShowsTheFolderThenPauseAndResume) {
  Computer pc;
  pc.ui->refresh();
  ASSERT_EQ(pc.title(kStatus), "Sign in required");

  pc.dialogs.answerText(server().url());
  pc.dialogs.answerText(e2e::uniqueEmail("tray-signin"));
  pc.dialogs.answerText(kPassword);
  pc.dialogs.answerText("");
  pc.dialogs.answerText("Laptop");
  pc.dialogs.answerMode("coordinated");
  onSignIn(*pc.ui);
  pc.dialogs.expectScriptUsed();

  auto messages = pc.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  // A new account: its recovery codes are shown once, never on a command line.
  EXPECT_EQ(messages[0].title, "Save your recovery codes") << messages[0].text;
  EXPECT_TRUE(messages[0].sensitive);
  EXPECT_EQ(messages[0].text.rfind("=== RECOVERY CODES", 0), 0u);

  EXPECT_FALSE(pc.tray.item(kSignIn).visible);
  EXPECT_TRUE(pc.tray.item(kAddDevice).visible);
  EXPECT_EQ(pc.title(kFolders), "Folders");
  EXPECT_TRUE(pc.tray.item(kSlot0).visible);
  EXPECT_EQ(pc.title(kSlot0), folderLabel(pc.ui->folderPath(0), ""));
  EXPECT_EQ(pc.ui->folderPath(0), pc.home.path() + "/Murkle");
  EXPECT_FALSE(pc.tray.item(kCta).visible);

  onTogglePause(*pc.ui);
  EXPECT_EQ(pc.title(kStatus), "Paused");
  EXPECT_EQ(pc.title(kPause), "Resume Syncing");
  EXPECT_EQ(pc.tray.tooltip(), "Murkle sync — Paused");
  onTogglePause(*pc.ui);
  EXPECT_NE(pc.title(kStatus), "Paused");
  EXPECT_EQ(pc.title(kPause), "Pause Syncing");
  EXPECT_EQ(pc.dialogs.messages().size(), 1u);
}

TEST_F(TrayEndToEnd, AddDeviceJoinAndApproveThroughTheTray) {
  Computer laptop, desktop;
  // The laptop signs in through its tray.
  laptop.dialogs.answerText(server().url());
  laptop.dialogs.answerText(e2e::uniqueEmail("tray-join"));
  laptop.dialogs.answerText(kPassword);
  laptop.dialogs.answerText("");
  laptop.dialogs.answerText("Laptop");
  laptop.dialogs.answerMode("coordinated");
  onSignIn(*laptop.ui);

  // Add Device: the code is shown and, on Yes, copied.
  laptop.dialogs.answerYesNo(true);
  onAddDevice(*laptop.ui);
  auto shown = laptop.dialogs.shown();
  ASSERT_EQ(shown.back().kind, "clipboard");
  std::string token = shown.back().text;
  ASSERT_FALSE(token.empty());
  EXPECT_NE(shown[shown.size() - 2].text.find("Token:   " + token), std::string::npos);

  // The desktop joins with the code; its join waits until the laptop approves.
  desktop.ui->refresh();
  ASSERT_EQ(desktop.title(kStatus), "Sign in required");
  desktop.scriptJoin(server().url(), token, "Desktop");
  std::thread join([&] { onJoin(*desktop.ui); });
  ASSERT_TRUE(testing::eventually([&] { return desktop.title(kStatus) == "Waiting for approval…"; }));

  // The laptop sees the pending device and approves it (the only one: no list).
  DevicesReport report;
  for (int i = 0; i < 100; ++i) {
    report = laptop.ui->daemon().devicesJSON();
    if (!pendingDevices(report).empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(pendingDevices(report).size(), 1u);
  laptop.dialogs.answerYesNo(true);
  onApproveDevice(*laptop.ui);
  join.join();

  auto approved = laptop.dialogs.messages();
  ASSERT_GE(approved.size(), 2u);
  EXPECT_NE(approved[approved.size() - 2].text.find("Name:    Desktop\n"), std::string::npos);
  EXPECT_EQ(approved.back().text, "Approved Desktop. It can now unseal your account key and sync.");

  auto joined = desktop.dialogs.messages();
  ASSERT_EQ(joined.size(), 1u) << joined[0].text;
  EXPECT_EQ(joined[0].title, "Joined");
  EXPECT_EQ(joined[0].text, "This computer joined your account. Sync is starting.");
  EXPECT_FALSE(desktop.tray.item(kSignIn).visible);
  EXPECT_TRUE(desktop.tray.item(kApprove).visible);
  EXPECT_TRUE(laptop.ui->daemon().enrolled().enrolled);
  // Nothing but the approved device is pending any more.
  EXPECT_TRUE(pendingDevices(laptop.ui->daemon().devicesJSON()).empty());
}

}  // namespace
}  // namespace murkle::tray
