/*
 * Checks how murkle-syncd handles its first argument. Each test runs the binary named by the
 * MURKLE_SYNCD environment variable inside a fresh ScratchHome, then compares the exit status,
 * standard output and standard error with the usage text written out below. With no argument the
 * binary exits 2, and a help word makes it exit 0. Any other word that is not an exact command
 * name makes it print "unknown command" and the usage, then exit 2. In every case standard output
 * stays empty and the text goes to standard error.
 */
#include <gtest/gtest.h>

#include "e2e/run_binary.h"

namespace murkle::e2e {
namespace {

// Written out here on purpose rather than taken from the program, so that any drift
// in the program's text shows up.
constexpr const char* kUsage =
    "murkle-syncd — device sync daemon for murkle-cloud\n"
    "\n"
    "usage:\n"
    "  murkle-syncd <command> [flags]\n"
    "\n"
    "commands:\n"
    "  init         First-time setup: register account, enroll device, generate keys.\n"
    "  join         Add this device to an existing account via a trusted-device token (no password).\n"
    "  enroll-token (on a trusted device) Mint a one-time token to add a new device (add --json).\n"
    "  approve      (on a trusted device) Approve a pending device, delivering the sealed master key.\n"
    "  devices      List the devices on this account and their status (add --json).\n"
    "  revoke       Revoke a device so it can no longer sync (lost/retired machine).\n"
    "  password     Change account password (re-wrap master key only; no re-encryption).\n"
    "  gc           Delete orphaned encrypted blobs from object storage for this account.\n"
    "  recover      Forgot password: reset it with a recovery code, regenerate codes.\n"
    "  sync         Run a single push+pull pass and exit (`sync reset` to rehydrate this device).\n"
    "  daemon       Run sync in a loop on a fixed interval (default 10s).\n"
    "  pause        Pause background sync (the service keeps running; passes are skipped).\n"
    "  resume       Resume background sync after a pause.\n"
    "  service      Install/manage the daemon as a user background service (launchd/systemd).\n"
    "  list         List locally-tracked files.\n"
    "  status       Show current daemon configuration and sync state (add --json for machine output).\n"
    "  enrolled     Print JSON {enrolled: bool, ...} for the tray's first-run Sign In check (always exits 0).\n"
    "  folders      List sync folders, or `folders add` to sync another directory.\n"
    "  snapshot     Capture restore-relevant system state into <sync-root>/.murkle/.\n"
    "  restore      Apply a previously captured snapshot to this device.\n"
    "\n"
    "Run 'murkle-syncd <command> -h' for flags.\n";

// Each test gets a new home, so the binary never sees a config from another test.
class CliDispatch : public ::testing::Test {
 protected:
  // Passes the scratch home's environment and a 30-second timeout to every run.
  RunResult syncd(const std::vector<std::string>& args) {
    RunOptions options;
    options.env = home.env();
    options.timeout = std::chrono::seconds(30);
    return runBinary(binaryFromEnv("MURKLE_SYNCD"), args, options);
  }
  ScratchHome home;
};

TEST_F(CliDispatch, NoArgumentsPrintsUsageAndExits2) {
  RunResult r = syncd({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(CliDispatch, HelpWordsPrintUsageAndExit0) {
  // The extra "ignored" argument shows that whatever follows a help word does not change the
  // result.
  for (const char* word : {"-h", "help", "--help"}) {
    RunResult r = syncd({word, "ignored"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, kUsage) << word;
  }
}

TEST_F(CliDispatch, CommandWordsAreExactAndCaseSensitive) {
  // Near misses: other letter case, a prefix, a trailing space, dashes and the empty word. Each
  // must be echoed verbatim in the message.
  for (const char* word : {"-help", "HELP", "Help", "List", "lis", "list ", "--list", ""}) {
    RunResult r = syncd({word});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, std::string("unknown command: ") + word + "\n\n" + kUsage) << word;
  }
}

}  // namespace
}  // namespace murkle::e2e
