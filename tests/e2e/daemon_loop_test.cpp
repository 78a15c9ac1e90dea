/*
 * Runs `murkle-syncd daemon` in the background against the suite's server and checks four things:
 * the single-instance lock, clean exits on SIGINT and SIGTERM, paused ticks, and repeated passes
 * that pick up a newly added folder. SetUp first inits a device named Box and creates its sync
 * root. A BackgroundDaemon is then started and ended through stop(), which returns the daemon's
 * output for checking. Progress is read from runtime.json through runtimeOf and from the device's
 * state through box.state(). Waiting always goes through eventually, which polls a condition up to
 * a time limit rather than sleeping for a fixed time.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/daemon_runner.h"
#include "e2e/fixture.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file. A missing file gives "".
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The size check comes first. Without it, the unsigned start position would wrap, and compare
// would throw out_of_range instead of returning false.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class DaemonLoop : public ServerSuite {
 protected:
  void SetUp() override {
    box.name = "Box";
    RunResult r = box.dev.init(server(), uniqueEmail("daemon"), "correct horse battery staple", box.name);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(box.root());
  }
  // Changes poll_seconds in the device's config. Tests call it before starting the daemon.
  void setPoll(int seconds) {
    box.editConfig([&](Json& j) { j["poll_seconds"] = seconds; });
  }
  // Gives "" while runtime.json is missing or cannot be parsed, because runtimeOf then returns a
  // Json that is not an object.
  std::string lastSync() {
    Json rt = runtimeOf(box.dev);
    return rt.is_object() ? json::getString(rt, "last_sync_at") : "";
  }
  // An empty last_sync_at and the value 0001-01-01T00:00:00Z both count as not yet synced.
  bool synced() {
    std::string s = lastSync();
    return !s.empty() && s != "0001-01-01T00:00:00Z";
  }
  // Any exception while reading the state counts as "not tracked", so a poll through eventually
  // simply tries again.
  bool tracks(const std::string& cloudPath) {
    try {
      return box.state()["files"].contains(cloudPath);
    } catch (const std::exception&) {
      return false;
    }
  }

  SyncDevice box;
};

TEST_F(DaemonLoop, SecondDaemonIsRefusedAndSignalsEndWithStatusZero) {
  BackgroundDaemon first(box.dev);
  const std::string lock = box.dev.configDir() + "/daemon.lock";
  // The lock file holds the running daemon's pid followed by a newline.
  EXPECT_EQ(slurp(lock), std::to_string(first.pid()) + "\n");

  // The second daemon exits 1 and leaves the first daemon's pid in the lock.
  RunResult second = box.dev.run({"daemon"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another murkle-syncd daemon is already running\n");
  EXPECT_EQ(slurp(lock), std::to_string(first.pid()) + "\n");

  // Waiting for a finished pass means the signal arrives between passes.
  ASSERT_TRUE(eventually(20, [&] { return synced(); }));  // between passes now
  RunResult r = first.stop(SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with start position 0 is a starts-with check on the daemon's banner line.
  EXPECT_EQ(r.out.rfind("murkle-syncd running (server=" + server().url() + ", folders=" + box.root() + ", every 10s)\n", 0),
            0u)
      << r.out;
  EXPECT_TRUE(endsWith(r.out, "\nreceived interrupt, stopping...\n")) << r.out;

  // The lock went with the process; the file keeps the last id.
  EXPECT_EQ(slurp(lock), std::to_string(first.pid()) + "\n");
  // The released lock lets a new daemon start. Its first pass is seen as a change in last_sync_at.
  std::string before = lastSync();
  BackgroundDaemon next(box.dev);
  ASSERT_TRUE(eventually(20, [&] { return lastSync() != before; }));
  r = next.stop(SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(endsWith(r.out, "\nreceived terminated, stopping...\n")) << r.out;
}

// While paused, each 1-second tick only rewrites updated_at. No pass runs and nothing is pushed
// until resume.
TEST_F(DaemonLoop, PausedTicksOnlyRefreshTheHeartbeat) {
  setPoll(1);
  ASSERT_EQ(box.dev.run({"pause"}).status, 0);
  box.write("a.txt", "hello");
  BackgroundDaemon d(box.dev);

  // runtime.json must exist before its heartbeat can be read.
  ASSERT_TRUE(eventually(10, [&] { return runtimeOf(box.dev).is_object(); }));
  std::string beat = json::getString(runtimeOf(box.dev), "updated_at");
  EXPECT_TRUE(eventually(5, [&] { return json::getString(runtimeOf(box.dev), "updated_at") != beat; }));
  Json rt = runtimeOf(box.dev);
  EXPECT_EQ(json::getString(rt, "phase"), "idle");
  EXPECT_EQ(json::getInt(rt, "pid"), d.pid());
  EXPECT_FALSE(synced());
  EXPECT_FALSE(tracks("a.txt"));

  // After resume, the next passes sync and push a.txt.
  ASSERT_EQ(box.dev.run({"resume"}).status, 0);
  EXPECT_TRUE(eventually(10, [&] { return synced() && tracks("a.txt"); }));
  RunResult r = d.stop(SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
  // The banner reflects the 1-second poll set before the daemon started.
  EXPECT_NE(r.out.find(", every 1s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  pushed a.txt (5 bytes)\n"), std::string::npos) << r.out;
}

TEST_F(DaemonLoop, TicksRepeatAndFollowFolderChanges) {
  setPoll(1);
  BackgroundDaemon d(box.dev);
  ASSERT_TRUE(eventually(20, [&] { return synced(); }));
  std::string first = lastSync();
  // With a 1-second poll, a second pass should change last_sync_at within 6 seconds.
  EXPECT_TRUE(eventually(6, [&] { return lastSync() != first; })) << "no second pass";

  fs::create_directories(box.dev.home.path() + "/Docs");
  std::ofstream(box.dev.home.path() + "/Docs/x.txt") << "doc";
  // The folder is added while the daemon runs. The daemon must pick up the new set without a
  // restart.
  RunResult add = box.dev.run({"folders", "add", "--local", box.dev.home.path() + "/Docs", "--prefix", "Docs"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_TRUE(eventually(15, [&] { return tracks("Docs/x.txt"); }));

  RunResult r = d.stop(SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
  // The reload line lists the folders separated by commas, showing the added one as local
  // path→prefix.
  EXPECT_NE(r.out.find("] folder set reloaded: " + box.root() + "," + box.dev.home.path() + "/Docs→Docs\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  pushed Docs/x.txt (3 bytes)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace murkle::e2e
