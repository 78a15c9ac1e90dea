/*
 * Runs the murkle-syncd binary's `status` and `enrolled` commands end to end against a scratch
 * home directory, and checks their exact text and JSON output. The fixture writes config, state,
 * runtime and pause files into the config directory. Each test therefore lays out the on-disk
 * situation first and then invokes the binary, and the files persist across runs within one test.
 * The cases cover a paused device with a skipped file and a recorded error, an unparseable runtime
 * record with several folders, missing config and bad flags, and enrollment before and after a
 * config exists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/run_binary.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

class StatusCommand : public ::testing::Test {
 protected:
  // The child sees only the scratch home's environment, so it reads this test's files and nothing
  // of the real user's. The 30-second timeout stops a hung binary from stalling the suite.
  RunResult run(const std::vector<std::string>& args) {
    RunOptions options;
    options.env = home.env();
    options.timeout = std::chrono::seconds(30);
    return runBinary(binaryFromEnv("MURKLE_SYNCD"), args, options);
  }
  // Creates the config directory on every call, so files can be written in any order before the
  // first run. Writing a name again replaces its contents.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(home.configDir());
    std::ofstream(home.configDir() + "/" + name) << text;
  }
  void writeConfig(const std::string& extra = "") {
    put("config.json", R"({"server_url": "https://sync.example", "email": "a@example.com",
      "user_id": "22222222-2222-4222-8222-222222222222", "device_id": "6f1c1f9e-3f0b-4c39-9a53-2f0e8f3c1a11",
      "device_name": "Laptop", "sync_root": "/home/a/Murkle", "poll_seconds": 15)" + extra + "}");
  }
  ScratchHome home;
};

TEST_F(StatusCommand, TextReportForAPausedDeviceWithAnError) {
  writeConfig();
  // The checkpoint carries milliseconds. The text report prints it truncated to 13:00:00Z, while
  // the JSON keeps .123Z. The single failed_files entry, at 3 attempts, yields "Skipped files: 1"
  // and both JSON counts of 1.
  put("state.json", R"({"version": 1, "last_checkpoint": "2026-12-14T13:00:00.123Z",
    "files": {"a.txt": {"file_id": "11111111-1111-4111-8111-111111111111", "size_bytes": 3}},
    "failed_files": {"33333333-3333-4333-8333-333333333333": {"file_id": "33333333-3333-4333-8333-333333333333", "attempts": 3}}})");
  // last_sync_at is the zero time, yet the report's "Last sync" shows the state checkpoint. The
  // JSON heartbeat matches the timestamp written here.
  put("runtime.json", R"({"phase": "idle", "pid": 1, "last_sync_at": "0001-01-01T00:00:00Z",
    "last_error": "pull: connection refused", "last_error_at": "2026-12-14T13:01:00Z",
    "updated_at": "2026-12-14T13:01:00Z"})");
  // The mere presence of this file makes the state "paused", even though the runtime phase says
  // idle.
  put("paused", "2026-12-14T13:02:00Z\n");

  RunResult r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no "mode" key, the report shows "coordinated". Every label is padded to 15 columns.
  EXPECT_EQ(r.out,
            "Server:        https://sync.example\n"
            "Email:         a@example.com\n"
            "Device:        Laptop (6f1c1f9e-3f0b-4c39-9a53-2f0e8f3c1a11)\n"
            "User ID:       22222222-2222-4222-8222-222222222222\n"
            "Sync mode:     coordinated\n"
            "Sync root:     /home/a/Murkle\n"
            "Poll interval: 15s\n"
            "Tracked files: 1\n"
            "Last sync:     2026-12-14T13:00:00Z\n"
            "State:         paused\n"
            "Paused:        yes (resume with `murkle-syncd resume`)\n"
            "Skipped files: 1 (permanently skipped after repeated apply failures)\n"
            "Last error:    pull: connection refused\n");
  EXPECT_EQ(r.err, "");

  r = run({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(j["state"], "paused");
  EXPECT_EQ(j["last_sync"], "2026-12-14T13:00:00.123Z");
  EXPECT_EQ(j["heartbeat"], "2026-12-14T13:01:00Z");
  EXPECT_EQ(j["last_error_at"], "2026-12-14T13:01:00Z");
  EXPECT_EQ(j["failed_files"], 1);
  EXPECT_EQ(j["gave_up_files"], 1);
  EXPECT_EQ(j["service_installed"], false);
  // With no sync_folders in the config, a single primary folder is derived from sync_root, with an
  // empty prefix.
  EXPECT_EQ(j["folders"].dump(), R"([{"local_path":"/home/a/Murkle","prefix":"","primary":true}])");
}

TEST_F(StatusCommand, BrokenRuntimeFileOnlyWarnsAndFoldersAreListed) {
  writeConfig(R"(, "mode": "independent", "sync_folders": [{"local_path": "/home/a/Murkle", "prefix": ""},
    {"local_path": "/home/a/Documents", "prefix": "Documents"}])");
  put("runtime.json", "{broken");
  RunResult r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind(prefix, 0) == 0 holds only when stderr starts with that prefix.
  EXPECT_EQ(r.err.rfind("warn: read runtime status: parse runtime status: ", 0), 0u) << r.err;
  // The empty prefix is shown as "(root)", and the first listed folder is marked primary.
  EXPECT_NE(r.out.find("Sync mode:     independent\n"
                       "Sync folders:  2\n"
                       "  /home/a/Murkle                           → (root)  (primary, hosts .murkle/)\n"
                       "  /home/a/Documents                        → Documents\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Last sync:     never\nState:         idle\n"), std::string::npos) << r.out;
}

TEST_F(StatusCommand, FailuresAndFlagErrors) {
  // With no config.json at all, status fails with exit 1 and points at `init`.
  RunResult r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: read config (run `murkle-syncd init` first): ", 0), 0u) << r.err;

  r = run({"status", "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -x\nUsage of status:\n", 0), 0u) << r.err;
  // 41 is the length of the expected final line, newline included, so this checks that stderr ends
  // with the error after the usage text.
  EXPECT_EQ(r.err.substr(r.err.size() - 41), "error: flag provided but not defined: -x\n");

  // Under `status`, -h is treated as an error and exits 1. Compare `sync -h`, which exits 0.
  r = run({"status", "-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Usage of status:\n", 0), 0u) << r.err;
  // 28 is the length of "error: flag: help requested\n".
  EXPECT_EQ(r.err.substr(r.err.size() - 28), "error: flag: help requested\n");
}

TEST_F(StatusCommand, EnrolledAlwaysSucceeds) {
  // Only size-1 bytes are passed, so the zero-filled last byte keeps `host` terminated even if the
  // name is truncated.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  RunResult r = run({"enrolled"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no config, the output is enrolled false, the default server URL and the machine's host
  // name, as two-space-indented JSON.
  EXPECT_EQ(r.out, std::string("{\n  \"enrolled\": false,\n  \"server_url\": \"http://localhost:8080\",\n") +
                       "  \"device_name\": \"" + host + "\",\n  \"config_dir\": \"" + home.configDir() + "\"\n}\n");

  // An unparseable config still counts as not enrolled and exits 0. With --json=false the output
  // is still parsed as JSON here.
  put("config.json", "{not json");
  r = run({"enrolled", "--json=false"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["enrolled"], false);

  // Once a valid config exists, enrolled turns true, and the name and URL come from that config.
  writeConfig();
  r = run({"enrolled"});
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["enrolled"], true);
  EXPECT_EQ(j["device_name"], "Laptop");
  EXPECT_EQ(j["server_url"], "https://sync.example");
}

}  // namespace
}  // namespace murkle::e2e
