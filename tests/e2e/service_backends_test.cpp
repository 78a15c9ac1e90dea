/*
 * Runs the real service command against scratch homes with a fake systemctl, covering the
 * autostart backend when systemctl fails and the systemd user backend when it succeeds.
 * ServiceHome owns one ScratchHome, writes the fake systemctl into its fakebin directory and runs
 * the binary with that directory first on PATH. The fake appends each argument list to a calls
 * file, which managerCalls reads and then empties, skipping the availability probe. standIn
 * supplies a copy of cat to install as the daemon, and daemonsOf picks out processes named
 * murkle-syncd whose XDG_CONFIG_HOME lies in a given home, so two homes in one test never see each
 * other's daemons.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/run_binary.h"
#include "platform/processes.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file; a missing file yields an empty string, which the log waits below treat as
// nothing written yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission bits so values compare directly with 0644 or 0755; if stat fails, the
// zeroed struct gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Daemons (or stand-ins) running for one scratch home.
std::vector<int> daemonsOf(const ScratchHome& home) {
  std::vector<int> out;
  // A name match alone would also catch other homes' daemons; comparing XDG_CONFIG_HOME with this
  // home's .config narrows it to daemons started for this home, which the unit and desktop-entry
  // checks show the service passes along.
  for (int pid : platform::findProcessesByName("murkle-syncd")) {
    if (platform::processEnvironment(pid)["XDG_CONFIG_HOME"] == home.path() + "/.config") out.push_back(pid);
  }
  return out;
}

// One home with a fake `systemctl` first on PATH: it records its arguments and
// answers with the given exit status.
class ServiceHome {
 public:
  explicit ServiceHome(int systemctlStatus) {
    fs::create_directories(bin());
    // Each call appends its arguments as one line; the exit status decides the backend the binary
    // picks, 1 giving autostart and 0 systemd in the tests below.
    std::ofstream(bin() + "/systemctl") << "#!/bin/sh\necho \"$*\" >> \"" << calls() << "\"\nexit "
                                        << systemctlStatus << "\n";
    fs::permissions(bin() + "/systemctl", fs::perms::owner_all);
  }
  ~ServiceHome() {
    auto left = daemonsOf(home);
    if (!left.empty()) platform::stopProcesses(left, 1s, 3s);
  }

  RunResult run(const std::vector<std::string>& args) {
    RunOptions options;
    options.env = home.env();
    options.env.emplace_back("PATH", bin() + ":" + std::getenv("PATH"));
    options.timeout = 60s;
    return runBinary(binaryFromEnv("MURKLE_SYNCD"), args, options);
  }

  // systemctl calls other than the availability probe, one per line.
  std::string managerCalls() {
    std::istringstream in(slurp(calls()));
    std::string line, out;
    while (std::getline(in, line)) {
      // The probe line is dropped so expectations list only manager actions, and the file is
      // truncated after reading so each call returns only what happened since the previous one.
      if (line != "--user show-environment") out += line + "\n";
    }
    std::ofstream(calls(), std::ios::trunc);
    return out;
  }

  // A stand-in daemon: a copy of cat named like the program. Started with the argument
  // "daemon" in the home directory, it blocks opening the FIFO of that name.
  std::string standIn() {
    std::string fifo = home.path() + "/daemon";
    // Created only when missing, so repeated standIn calls for one home reuse the same FIFO and
    // copy.
    if (!fs::exists(fifo)) ::mkfifo(fifo.c_str(), 0600);
    std::string path = home.path() + "/standin";
    if (!fs::exists(path)) fs::copy_file("/usr/bin/cat", path);
    return path;
  }

  bool waitRunning(bool want) {
    // Up to 250 checks 20 ms apart, about five seconds; true as soon as the presence of a daemon
    // equals want.
    for (int i = 0; i < 250; ++i) {
      if (daemonsOf(home).empty() != want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string bin() const { return home.path() + "/fakebin"; }
  std::string calls() const { return home.path() + "/systemctl.calls"; }
  std::string p(const std::string& rel) const { return home.path() + "/" + rel; }

  ScratchHome home;
};

TEST(ServiceCommand, AutostartBackendInstallsStartsStopsAndUninstalls) {
  ServiceHome h(1);  // no user service manager answers
  // A second home whose daemon must survive h's stop and uninstall.
  ServiceHome other(1);

  RunResult r = h.run({"service", "install", "-bin", h.standIn()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed binary: " + h.p(".local/bin/murkle-syncd") + "\n" +
                       "Wrote launcher: " + h.p(".config/autostart/murkle-syncd.desktop") + "\n" +
                       "Service started.\n" + "Logs: " + h.p(".local/state/murkle/logs") + "\n");
  const std::string entry = slurp(h.p(".config/autostart/murkle-syncd.desktop"));
  // The entry runs the binary under env with the installing command's config directory and log
  // file, because a session starting it would otherwise supply its own.
  EXPECT_NE(entry.find("\nExec=env \"XDG_CONFIG_HOME=" + h.p(".config") + "\" "), std::string::npos) << entry;
  EXPECT_NE(entry.find(" \"MURKLE_SYNCD_LOG_FILE=" + h.p(".local/state/murkle/logs/daemon.log") + "\" \"" +
                       h.p(".local/bin/murkle-syncd") + "\" daemon\n"),
            std::string::npos)
      << entry;
  EXPECT_EQ(modeOf(h.p(".config/autostart/murkle-syncd.desktop")), 0644u);
  EXPECT_EQ(modeOf(h.p(".local/bin/murkle-syncd")), 0755u);
  EXPECT_EQ(modeOf(h.p(".local/state/murkle/logs")), 0755u);
  EXPECT_EQ(modeOf(h.p(".local/state/murkle/logs/daemon.log")), 0644u);
  ASSERT_TRUE(h.waitRunning(true));

  const std::string installed = "Installed: " + h.p(".config/autostart/murkle-syncd.desktop") + "\n" +
                                "Binary: " + h.p(".local/bin/murkle-syncd") + "\n";
  r = h.run({"service", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, installed + "State: running (murkle-syncd process found)\n");

  // Another home's daemon is not this service's to stop.
  ASSERT_EQ(other.run({"service", "install", "-bin", other.standIn()}).status, 0);
  ASSERT_TRUE(other.waitRunning(true));

  // stop prints nothing and ends only h's daemon; the other home still has exactly one.
  r = h.run({"service", "stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(daemonsOf(h.home).empty());
  EXPECT_EQ(daemonsOf(other.home).size(), 1u);
  r = h.run({"service", "status"});
  EXPECT_EQ(r.out, installed + "State: not running (run `murkle-syncd service start`).\n");
  // Nothing to stop is success too.
  EXPECT_EQ(h.run({"service", "stop"}).status, 0);

  r = h.run({"service", "start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(h.waitRunning(true));
  auto before = daemonsOf(h.home);
  // A second start finds it running and starts nothing.
  EXPECT_EQ(h.run({"service", "start"}).status, 0);
  // Gives a wrongly started second daemon time to appear before the pid lists are compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(daemonsOf(h.home), before);

  r = h.run({"service", "restart"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(h.waitRunning(true));
  // restart ends the old process and starts another, so the pid list changes.
  EXPECT_NE(daemonsOf(h.home), before);

  r = h.run({"service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed launcher: " + h.p(".config/autostart/murkle-syncd.desktop") + "\n" +
                       "Config and keys were left in place (OS user config dir / murkle-syncd/).\n");
  EXPECT_TRUE(daemonsOf(h.home).empty());
  // Uninstall removes the launcher and stops the daemon but keeps the installed binary.
  EXPECT_TRUE(fs::exists(h.p(".local/bin/murkle-syncd")));
  // A repeated uninstall reports that there is no launcher.
  r = h.run({"service", "uninstall"});
  EXPECT_EQ(r.out, "No launcher installed.\nConfig and keys were left in place (OS user config dir / murkle-syncd/).\n");
  EXPECT_EQ(h.run({"service", "status"}).out, "Not installed (no launcher).\n");
  EXPECT_EQ(daemonsOf(other.home).size(), 1u);
}

// A login session starts the autostart entry with output going wherever the session
// sends it; the daemon it starts must still write to the daemon log and use the
// installing command's directories.
TEST(ServiceCommand, AutostartEntryStartsADaemonThatWritesTheDaemonLog) {
  // gio launches the desktop entry the way a session would, so the test cannot run without it.
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio is not installed";
  ServiceHome h(1);
  // Without -bin the real binary is installed; with no init in this home, the daemon install
  // starts writes a config error to the log and exits.
  ASSERT_EQ(h.run({"service", "install"}).status, 0);
  const std::string log = h.p(".local/state/murkle/logs/daemon.log");
  const std::string error = "error: read config (run `murkle-syncd init` first): open " + h.p(".config") +
                            "/murkle-syncd/config.json: no such file or directory\n";
  // The directly started daemon found no configuration and ended; start afresh.
  for (int i = 0; i < 250 && slurp(log) != error; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(slurp(log), error);
  ASSERT_TRUE(h.waitRunning(false));

  RunOptions options;
  // The launch runs with the XDG variables removed and HOME pointing nowhere, so the same error
  // reappearing in the same log shows the entry itself carries this home's paths.
  options.env = {{"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_STATE_HOME", std::nullopt}, {"HOME", "/nonexistent"}};
  RunResult r = runBinary("/usr/bin/gio", {"launch", h.p(".config/autostart/murkle-syncd.desktop")}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  // Two copies of the error mean the launched daemon appended to the entry's log file and read the
  // entry's config directory.
  for (int i = 0; i < 250 && slurp(log) != error + error; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(log), error + error);
}

TEST(ServiceCommand, SystemdBackendDrivesTheUserManager) {
  ServiceHome h(0);
  RunResult r = h.run({"service", "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unit = h.p(".config/systemd/user/murkle-syncd.service");
  const std::string exe = h.p(".local/bin/murkle-syncd");
  const std::string log = h.p(".local/state/murkle/logs/daemon.log");
  EXPECT_EQ(r.out, "Installed binary: " + exe + "\n" + "Wrote launcher: " + unit + "\n" + "Service started.\n" +
                       "Logs: " + h.p(".local/state/murkle/logs") + "\n");
  // Install reloads the manager, then enables and starts the unit, in that order.
  EXPECT_EQ(h.managerCalls(), "--user daemon-reload\n--user enable murkle-syncd.service\n--user start murkle-syncd.service\n");
  std::string text = slurp(unit);
  EXPECT_NE(text.find("\nExecStart=\"" + exe + "\" daemon\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStandardOutput=append:" + log + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStandardError=append:" + log + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"XDG_CONFIG_HOME=" + h.p(".config") + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(modeOf(unit), 0644u);
  // The systemd backend writes no autostart entry.
  EXPECT_FALSE(fs::exists(h.p(".config/autostart/murkle-syncd.desktop")));

  // The installed copy reinstalls itself without copying.
  RunOptions options;
  // Passing the already installed path as -bin reuses it; the reinstall stops the unit first, then
  // repeats the install calls.
  r = h.run({"service", "install", "-bin", exe});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Using existing binary: " + exe + "\n");
  EXPECT_EQ(h.managerCalls(),
            "--user stop murkle-syncd.service\n--user daemon-reload\n--user enable murkle-syncd.service\n"
            "--user start murkle-syncd.service\n");

  EXPECT_EQ(h.run({"service", "stop"}).status, 0);
  EXPECT_EQ(h.managerCalls(), "--user stop murkle-syncd.service\n");
  EXPECT_EQ(h.run({"service", "restart"}).status, 0);
  EXPECT_EQ(h.managerCalls(), "--user stop murkle-syncd.service\n--user start murkle-syncd.service\n");

  r = h.run({"service", "status"});
  EXPECT_EQ(r.out, "Installed: " + unit + "\nBinary: " + exe + "\nState: not running (run `murkle-syncd service start`).\n");

  r = h.run({"service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed launcher: " + unit + "\nConfig and keys were left in place (OS user config dir / murkle-syncd/).\n");
  // Uninstall stops and disables the unit before the reload, and the unit file is gone afterwards.
  EXPECT_EQ(h.managerCalls(), "--user stop murkle-syncd.service\n--user disable murkle-syncd.service\n--user daemon-reload\n");
  EXPECT_FALSE(fs::exists(unit));
}

TEST(ServiceCommand, UsageAndBadInput) {
  ServiceHome h(1);
  RunResult r = h.run({"service"});
  EXPECT_EQ(r.status, 1);
  // A bare service command prints usage followed by the error, both on stderr, with status 1.
  EXPECT_EQ(r.err.rfind("usage: murkle-syncd service <install|uninstall|start|stop|restart|status> [flags]\n", 0), 0u);
  EXPECT_NE(r.err.find("\nerror: service: missing subcommand\n"), std::string::npos);

  r = h.run({"service", "frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nerror: service: unknown subcommand \"frobnicate\"\n"), std::string::npos);

  r = h.run({"service", "help"});
  // help exits 0 but still writes the subcommand list to stderr.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("  status               Show whether the service is installed and running.\n"),
            std::string::npos);

  r = h.run({"service", "install", "-bin", h.p("no such binary")});
  EXPECT_EQ(r.status, 1);
  // A missing source fails at its stat, before anything is copied, which the next check confirms.
  EXPECT_EQ(r.err, "error: source binary \"" + h.p("no such binary") + "\": stat " + h.p("no such binary") +
                       ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(h.p(".local/bin/murkle-syncd")));

  r = h.run({"service", "install", "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Usage of service install:"), std::string::npos);
}

}  // namespace
}  // namespace murkle::e2e
