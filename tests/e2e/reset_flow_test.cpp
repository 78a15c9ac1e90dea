/*
 * Drives the real murkle-syncd binary through `sync reset` end to end, once with no managed
 * service and once with one installed through the service command. SyncResetFlow's SetUp
 * initialises a device against the suite's server, sets a one-second poll, puts a failing fake
 * systemctl first on PATH and syncs a.txt, so the state starts with one tracked file. Each test
 * then calls run, which launches the binary with the device home's environment and that PATH, and
 * uses tracks to see whether a.txt is still recorded. TearDown stops any daemon still running for
 * that home so no process outlives the test.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/daemon_runner.h"
#include "e2e/fixture.h"
#include "platform/processes.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Printed first by every successful reset below; outputs are matched exactly or as a prefix, so
// any change to the binary's wording must be mirrored here.
const std::string kCleared =
    "Cleared local sync state (state.json reset, runtime heartbeat removed).\n"
    "Cleared this device's server checkpoint.\n";
// Follows kCleared only when the reset leaves nothing running and runs no pass: the unmanaged
// reset and the managed one with --no-restart expect it, while --sync and a restarting reset print
// other lines instead.
const std::string kGuidance =
    "Reset complete. Pull your files back with:\n"
    "  murkle-syncd sync            # one pass now\n"
    "  murkle-syncd service start   # or resume the background service\n";

class SyncResetFlow : public ServerSuite {
 protected:
  void SetUp() override {
    box.name = "Box";
    // Init must succeed before anything else runs; an ASSERT in SetUp aborts the test and shows
    // the binary's stderr.
    RunResult r = box.dev.init(server(), uniqueEmail("reset"), "correct horse battery staple", box.name);
    ASSERT_EQ(r.status, 0) << r.err;
    // A one-second poll lets daemons started later re-sync soon enough for the bounded waits in
    // the tests.
    box.editConfig([](Json& j) { j["poll_seconds"] = 1; });
    // No user service manager: `systemctl --user` fails, so the autostart backend is
    // used and the real user's systemd is never reached.
    fs::create_directories(bin());
    // Written before any run call; run puts bin() first on PATH, so every systemctl the binary
    // starts resolves to this script.
    std::ofstream(bin() + "/systemctl") << "#!/bin/sh\nexit 1\n";
    // owner_all includes the execute bit the script needs in order to be run.
    fs::permissions(bin() + "/systemctl", fs::perms::owner_all);
    box.write("a.txt", "alpha");
    // One full pass leaves a.txt in the state, which each test checks with tracks before
    // resetting.
    box.syncOk();
  }
  void TearDown() override {
    // Any daemon an aborted test left running for this home is stopped here, so none outlives the
    // scratch home.
    auto left = syncdProcessesOf(box.dev.home);
    if (!left.empty()) platform::stopProcesses(left, 1s, 3s);
  }

  RunResult run(const std::vector<std::string>& args) {
    RunOptions options;
    options.env = box.dev.home.env();
    // Added after the home's variables; bin() comes first so the fake systemctl shadows any real
    // one.
    options.env.emplace_back("PATH", bin() + ":" + std::getenv("PATH"));
    // A generous limit, since reset --sync runs a whole sync pass inside this one call.
    options.timeout = 120s;
    return runBinary(binaryFromEnv("MURKLE_SYNCD"), args, options);
  }
  // True when the device state lists path under files; used to tell cleared state from a re-pulled
  // file.
  bool tracks(const std::string& path) { return box.state()["files"].contains(path); }
  std::string bin() const { return box.dev.home.path() + "/fakebin"; }

  SyncDevice box;
};

TEST_F(SyncResetFlow, UnmanagedResetRefusesALiveDaemonAndRehydrates) {
  ASSERT_TRUE(tracks("a.txt"));
  // No service and no daemon: the reset clears the state and the runtime heartbeat, then prints
  // the guidance for pulling files back.
  RunResult r = run({"sync", "reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCleared + kGuidance);
  EXPECT_TRUE(box.state()["files"].empty());
  EXPECT_FALSE(fs::exists(box.dev.configDir() + "/runtime.json"));

  {
    // A daemon running in this scope outside any service manager; the reset must find it by pid
    // and refuse.
    BackgroundDaemon d(box.dev);
    // Waiting for a.txt to be tracked again shows the daemon is running and has made a pass on the
    // cleared state.
    ASSERT_TRUE(eventually(20, [&] { return tracks("a.txt"); }));
    r = run({"sync", "reset"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 checks that stderr starts with this line; more text may follow it.
    EXPECT_EQ(r.err.rfind("error: a sync daemon (pid " + std::to_string(d.pid()) +
                              ") appears to be running but no managed service was found to stop it;\n",
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(tracks("a.txt"));  // nothing cleared

    // With all three flags the reset goes ahead despite the live daemon, exits 0 and only warns.
    r = run({"sync", "reset", "--force", "--no-restart", "--allow-stop-failure"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("warn: --force set: clearing sync state while an unmanaged foreground daemon (pid " +
                              std::to_string(d.pid()) + ") may still be running;\n",
                          0),
              0u)
        << r.err;
    // SIGINT ends the daemon cleanly before the scope closes, so nothing else is syncing during
    // the rehydrate step.
    EXPECT_EQ(d.stop(SIGINT).status, 0);
  }

  // Rehydrate: the local copy is gone, the cleared state does not read that as a
  // deletion, and the pass after the reset pulls the file back.
  fs::remove(box.root() + "/a.txt");
  // --sync clears the state and then runs one pass itself, printing its own line in place of
  // kGuidance.
  r = run({"sync", "reset", "--sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(kCleared + "Running one sync pass to pull files back…\n", 0), 0u) << r.out;
  EXPECT_EQ(box.read("a.txt"), "alpha");

  // An unknown flag fails with status 1 and prints the flag usage on stderr.
  r = run({"sync", "reset", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Usage of sync reset:\n"), std::string::npos);
}

TEST_F(SyncResetFlow, ManagedResetStopsAndRestartsTheService) {
  // With the fake systemctl failing, install takes the autostart backend, which starts exactly one
  // daemon for this home.
  ASSERT_EQ(run({"service", "install"}).status, 0);
  ASSERT_TRUE(eventually(20, [&] { return syncdProcessesOf(box.dev.home).size() == 1; }));
  // Kept so the test can prove the reset stopped this very process instead of leaving it running.
  int before = syncdProcessesOf(box.dev.home).front();

  RunResult r = run({"sync", "reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping background service before reset…\n" + kCleared +
                       "Restarting background service (it will pull on its next pass)…\n");
  // The old pid must be gone; the daemon counted next is a new one started by the restart.
  EXPECT_FALSE(platform::processAlive(before));
  ASSERT_TRUE(eventually(20, [&] { return syncdProcessesOf(box.dev.home).size() == 1; }));
  EXPECT_TRUE(eventually(20, [&] { return tracks("a.txt"); }));  // the restarted daemon pulled again

  // --no-restart stops the service and leaves it stopped, so the output ends with kGuidance as in
  // the unmanaged case.
  r = run({"sync", "reset", "--no-restart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping background service before reset…\n" + kCleared + kGuidance);
  EXPECT_TRUE(syncdProcessesOf(box.dev.home).empty());

  ASSERT_EQ(run({"service", "start"}).status, 0);
  ASSERT_TRUE(eventually(20, [&] { return syncdProcessesOf(box.dev.home).size() == 1; }));
  // --sync stops the service and runs the pass in this process without restarting, so the pass
  // alone must bring a.txt back.
  r = run({"sync", "reset", "--sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Stopping background service before reset…\n" + kCleared +
                            "Running one sync pass to pull files back…\n",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(tracks("a.txt"));
  EXPECT_TRUE(syncdProcessesOf(box.dev.home).empty());  // stays stopped after --sync

  // `sync --confirm-deletions` stops the service around its pass and starts it again.
  ASSERT_EQ(run({"service", "start"}).status, 0);
  ASSERT_TRUE(eventually(20, [&] { return syncdProcessesOf(box.dev.home).size() == 1; }));
  before = syncdProcessesOf(box.dev.home).front();
  r = run({"sync", "--confirm-deletions"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The service's old daemon is gone, and a new one appears once the pass is done.
  EXPECT_FALSE(platform::processAlive(before));
  EXPECT_TRUE(eventually(20, [&] { return syncdProcessesOf(box.dev.home).size() == 1; }));

  // Uninstall also stops the restarted daemon, leaving nothing for TearDown.
  EXPECT_EQ(run({"service", "uninstall"}).status, 0);
  EXPECT_TRUE(syncdProcessesOf(box.dev.home).empty());
}

}  // namespace
}  // namespace murkle::e2e
