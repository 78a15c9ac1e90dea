/*
 * Runs the binary's snapshot and restore commands against a scratch home. SnapshotCommands' SetUp
 * writes a configuration with a primary folder at root() and a second Docs folder, and arms root()
 * with the marker a first sync pass leaves, so snapshot may write there. writeConfig can be called
 * again mid-test to swap the device id or folder set. Snapshots go to a per-device file under the
 * primary folder, ownFile(), and restore reads olderFile() when that is absent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/run_binary.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kDevice = "6f1c1f9e-3f0b-4c39-9a53-2f0e8f3c1a11";

class SnapshotCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.configDir());
    fs::create_directories(root());
    armRoot();
    // The folder set is resolved and checked before snapshot writes anything, as the failing cases
    // in the last test show.
    writeConfig(kDevice, R"([{"local_path": ")" + root() + R"(", "prefix": "", "primary": true},
                             {"local_path": ")" + home.path() + R"(/Docs", "prefix": "Docs"}])");
  }

  void writeConfig(const std::string& device, const std::string& folders) {
    // device and folders are spliced into the JSON text unescaped, so callers must pass valid JSON
    // fragments.
    std::ofstream(home.configDir() + "/config.json")
        << R"({"server_url": "http://127.0.0.1:9", "device_id": ")" << device
        << R"(", "device_name": "box", "sync_root": "", "sync_folders": )" << folders << "}";
  }

  // The marker a first sync pass leaves in a folder it has taken for the synced one.
  void armRoot() {
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    // The marker records the folder's st_dev; a folder without a marker is refused as not online,
    // as the last test shows.
    std::ofstream(root() + "/.murkle-folder") << R"({"note": "", "prefix": "", "dev": )" << st.st_dev
                                               << R"(, "created_at": "2026-01-01T00:00:00Z"})";
  }

  RunResult run(const std::string& command) {
    RunOptions options;
    options.env = home.env();
    options.timeout = std::chrono::seconds(120);
    // Runs one bare command such as snapshot or restore, with only the scratch-home variables
    // overridden.
    return runBinary(binaryFromEnv("MURKLE_SYNCD"), {command}, options);
  }

  std::string root() const { return home.path() + "/Murkle"; }
  std::string ownFile() const { return root() + "/.murkle/system/devices/" + kDevice + "/state.json"; }
  std::string olderFile() const { return root() + "/.murkle/system/state.json"; }

  ScratchHome home;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(SnapshotCommands, SnapshotThenRestoreOnTheSameMachineFindsNothingToDo) {
  RunResult r = run("snapshot");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("System snapshot written to " + ownFile() + "\n", 0), 0u) << r.out;

  auto j = nlohmann::ordered_json::parse(slurp(ownFile()));
  // One byte more than HOST_NAME_MAX, zeroed, and one byte held back from gethostname, so the name
  // stays terminated even when truncated.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["hostname"], host);
  EXPECT_EQ(j["os"], "linux");
  EXPECT_FALSE(j["arch"].get<std::string>().empty());
  std::vector<std::string> keys;
  // ordered_json keeps the file's key order, so this checks that schema_version and captured_at
  // are written first.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "schema_version");
  EXPECT_EQ(keys[1], "captured_at");

  r = run("restore");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // restore shows captured_at cut to its first 19 characters, whole seconds, followed by Z, so any
  // fractional part is dropped.
  std::string head = "Snapshot: captured_at=" + j["captured_at"].get<std::string>().substr(0, 19) + "Z os=linux arch=" +
                     j["arch"].get<std::string>() + "\nSettings match this machine.\n";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // The package line is only checked when the snapshot recorded packages.
  if (j.contains("installed_apps")) {
    EXPECT_NE(r.out.find("\nAll " + std::to_string(j["installed_apps"].size()) + " recorded packages are installed.\n"),
              std::string::npos)
        << r.out;
  }
  // The output ends with the completion line, 18 characters including its newline.
  EXPECT_EQ(r.out.substr(r.out.size() - 18), "Restore complete.\n");
}

TEST_F(SnapshotCommands, RestorePrefersTheDeviceRecordAndWarnsAboutANewerSchema) {
  fs::create_directories(fs::path(olderFile()).parent_path());
  std::ofstream(olderFile()) << R"({"schema_version": 2, "captured_at": "2026-12-14T14:05:01.25+01:00",
    "hostname": "old-box", "os": "linux", "arch": "riscv64", "future_field": {"x": 1},
    "settings": {"timezone": "Antarctica/Troll", "shell": "/bin/sh; rm -rf ~",
                 "x\n    to apply: sudo reboot": "1"},
    "installed_apps": ["murkle-no-such-package-xyz", "bad name; rm -rf /"]})";

  // Only the older location: newer schema, applied anyway; only clean values make it
  // into a suggested command.
  RunResult r = run("restore");
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly two warnings: the newer schema, and the package whose name has spaces and a semicolon;
  // the valid timezone still yields a command.
  EXPECT_EQ(r.err,
            "warn: system state schema v2 is newer than this daemon (v1) (applying anyway)\n"
            "warn: ignoring recorded package with an invalid name: \"bad name; rm -rf /\"\n");
  // The offset timestamp is also cut to seconds, and its own offset replaces the Z; the .25
  // fraction is gone.
  EXPECT_EQ(r.out.rfind("Snapshot: captured_at=2026-12-14T14:05:01+01:00 os=linux arch=riscv64\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  hostname: \"old-box\" (this machine: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    to apply: timedatectl set-timezone Antarctica/Troll\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  shell: \"/bin/sh; rm -rf ~\""), std::string::npos) << r.out;
  // The shell value is shown quoted, but because it holds a semicolon no chsh suggestion is
  // printed.
  EXPECT_EQ(r.out.find("chsh"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  to install: sudo apt-get install murkle-no-such-package-xyz\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rm -rf /"), std::string::npos) << r.out;
  // A recorded key cannot start a line of its own.
  EXPECT_NE(r.out.find("  \"x\\n    to apply: sudo reboot\": \"1\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n    to apply: sudo reboot"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 18), "Restore complete.\n");

  // The device's own record wins once it exists.
  ASSERT_EQ(run("snapshot").status, 0);
  r = run("restore");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // A nil device id reads only the older location.
  writeConfig("00000000-0000-0000-0000-000000000000", R"([{"local_path": ")" + root() + R"("}])");
  r = run("restore");
  EXPECT_NE(r.out.find("arch=riscv64"), std::string::npos);
  r = run("snapshot");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: system state: missing device_id\n");
}

TEST_F(SnapshotCommands, MissingCorruptAndUnavailable) {
  RunResult r = run("restore");
  EXPECT_EQ(r.status, 0) << r.err;
  // A missing snapshot is not an error: restore exits 0 and suggests a sync.
  EXPECT_EQ(r.out, "No system state snapshot found under " + root() + "/.murkle/system\n" +
                       "Run `murkle-syncd sync` first to pull state from the cloud.\n");

  fs::create_directories(fs::path(ownFile()).parent_path());
  // A record that exists but does not parse makes restore fail with status 1.
  std::ofstream(ownFile()) << "{not json";
  r = run("restore");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: parse system state: ", 0), 0u) << r.err;

  // An invalid folder set fails snapshot with the resolving error.
  writeConfig(kDevice, R"([{"local_path": "/a", "prefix": "x"}, {"local_path": "/b", "prefix": "X"}])");
  r = run("snapshot");
  EXPECT_EQ(r.status, 1);
  // Prefixes differing only in case count as duplicates; the index reported is that of the second
  // entry.
  EXPECT_EQ(r.err, "error: sync_folders[1]: duplicate prefix \"X\"\n");

  // A primary folder that is not there (an unplugged drive) is never created.
  writeConfig(kDevice, R"([{"local_path": ")" + home.path() + R"(/gone"}])");
  r = run("snapshot");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: primary folder " + home.path() + "/gone is not available (mount or create it, then retry)\n");
  // The refused snapshot leaves the path absent, so it is not created on the way.
  EXPECT_FALSE(fs::exists(home.path() + "/gone"));

  // Nor is anything written into a folder not armed for its volume (an empty leftover
  // mountpoint): it would pass for real content at the next pass.
  fs::create_directories(home.path() + "/bare");
  writeConfig(kDevice, R"([{"local_path": ")" + home.path() + R"(/bare"}])");
  r = run("snapshot");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: primary folder " + home.path() +
                       "/bare is not online (mount-safety); run `murkle-syncd sync` first, then retry\n");
  // The refused snapshot wrote nothing into the bare folder.
  EXPECT_TRUE(fs::is_empty(home.path() + "/bare"));
}

}  // namespace
}  // namespace murkle::e2e
