// init against the real server: both enrollment modes, two-factor codes, wrong
// passwords, and what is (and is not) left on disk.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "e2e/account_fixture.h"

namespace murkle::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, because
// no characters reach the stream.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps only the permission bits, so 0600 and 0700 compare without the file-type bits. If stat
// fails, the zeroed struct gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Each test gets a new server through this member.
class AccountSetup : public ::testing::Test {
 protected:
  ServerProcess server;
};

// The first coordinated init registers the account, creates the master key and prints recovery
// codes. A second init with the same password unwraps that key and prints no codes.
TEST_F(AccountSetup, FirstAndSecondCoordinatedDevicesShareTheMasterKey) {
  const std::string email = uniqueEmail("first");
  Device a, b;
  // The password line keeps its inner spaces; only the line end goes.
  RunResult r = a.run({"init", "--server", server.url() + "//", "--email", "  " + email + "  ", "--device-name",
                       " laptop ", "--password-stdin"},
                      std::string("  open sesame \r\n"));
  // The URL above ends in two slashes, the email and device name are padded with spaces, and the
  // password line ends in CRLF. The config checks below show the URL and names normalised, while
  // only the line end was cut from the password.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Registration, key creation, codes, enrollment and summary, in that order.
  size_t reg = r.out.find("Registered account " + email + " (user_id=");
  size_t created = r.out.find("Master key created and wrapped under your password.\n");
  size_t codes = r.out.find("\n\n=== RECOVERY CODES \u2014 SAVE THESE NOW ===\n");
  size_t enrolled = r.out.find("Enrolled device \"laptop\" (device_id=");
  size_t summary = r.out.find("\nSetup complete.\n  config dir: " + a.configDir() + "\n  folders:    " +
                              a.home.path() + "/Murkle\n\nNext: run `murkle-syncd daemon`");
  // Only reg is asserted to be found. A missing middle marker still fails the chain below, because
  // npos is the largest size_t. A missing summary would pass every comparison, so it gets its own
  // check.
  ASSERT_NE(reg, std::string::npos) << r.out;
  EXPECT_LT(reg, created);
  EXPECT_LT(created, codes);
  EXPECT_LT(codes, enrolled);
  EXPECT_LT(enrolled, summary);
  EXPECT_NE(summary, std::string::npos) << r.out;
  EXPECT_THAT(r.out, HasSubstr("status=active, mode=coordinated)\n"));
  std::vector<std::string> printed = recoveryCodesIn(r.out);
  ASSERT_EQ(printed.size(), 10u) << r.out;
  // Codes are numbered right-aligned in a four-character field: "   1." and "  10.".
  EXPECT_THAT(r.out, HasSubstr("\n   1. " + printed[0] + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  10. " + printed[9] + "\n\n========================================\n"));

  // Files and their modes.
  EXPECT_EQ(modeOf(a.configDir()), 0700u);
  for (const char* f : {"config.json", "device.key", "master.key", "state.json"}) {
    ASSERT_TRUE(a.has(f)) << f;
    EXPECT_EQ(modeOf(a.configDir() + "/" + f), 0600u) << f;
  }
  // A coordinated init writes no wrap.key. A device added by join does get one.
  EXPECT_FALSE(a.has("wrap.key"));
  Json cfg = parseJson(slurp(a.configDir() + "/config.json"));
  // The stored URL and the identity fields are the normalised forms of what was passed: no
  // trailing slashes and no padding.
  EXPECT_EQ(cfg["server_url"], server.url());
  EXPECT_EQ(cfg["email"], email);
  EXPECT_EQ(cfg["device_name"], "laptop");
  EXPECT_EQ(cfg["mode"], "coordinated");
  // Both ids must be filled with something other than the nil UUID.
  EXPECT_NE(cfg["device_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_NE(cfg["user_id"], "00000000-0000-0000-0000-000000000000");
  Json state = parseJson(slurp(a.configDir() + "/state.json"));
  // A new state file has version 1 and tracks no files yet.
  EXPECT_EQ(state["version"], 1);
  EXPECT_TRUE(state["files"].empty());

  // The second device finds the account and unwraps the same key; no new codes.
  r = b.init(server, email, "  open sesame ", "desk");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Account already exists \u2014 using it.\n"
                                "Master key unwrapped \u2014 this device shares the account key.\n"
                                "Enrolled device \"desk\""));
  EXPECT_THAT(r.out, Not(HasSubstr("RECOVERY CODES")));
  // Fingerprints are compared so the key itself is never printed.
  EXPECT_EQ(a.masterKeyFingerprint(), b.masterKeyFingerprint());

  // An enrolled device refuses a second init without --force.
  r = a.init(server, email, "  open sesame ", "again");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: config already exists (device_id=" + cfg["device_id"].get<std::string>() +
                       "); pass --force to re-init\n");
}

// A wrong password for an existing account must fail at the authorization step and leave the new
// device's config directory empty.
TEST_F(AccountSetup, WrongPasswordIsRefusedAndWritesNothing) {
  const std::string email = uniqueEmail("wrong");
  Device a, b;
  ASSERT_EQ(a.init(server, email, "right one", "a").status, 0);
  RunResult r = b.init(server, email, "wrong one", "b");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: authorize master key setup: api 401 "));
  // The error must not echo the password that was tried.
  EXPECT_THAT(r.err, Not(HasSubstr("wrong one")));
  for (const char* f : {"config.json", "device.key", "master.key", "state.json"}) EXPECT_FALSE(b.has(f)) << f;
}

// 2FA is turned on after the first device enrolls, so only the second init meets it.
TEST_F(AccountSetup, TwoFactorCodeRequiredThenAccepted) {
  const std::string email = uniqueEmail("totp");
  Device a, b;
  ASSERT_EQ(a.init(server, email, "pw", "a").status, 0);
  std::string secret = server.enableTotp(email);

  RunResult r = b.init(server, email, "pw", "b");
  EXPECT_EQ(r.status, 1);
  // Without --totp the command stops with its own message and writes no config.
  EXPECT_EQ(r.err, "error: this account requires a 2FA code (pass --totp)\n");
  EXPECT_FALSE(b.has("config.json"));

  // The code is computed just before the run, and the padding around it shows the flag value is
  // trimmed.
  r = b.init(server, email, "pw", "b", {"--totp", " " + totpNow(secret) + " "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.masterKeyFingerprint(), b.masterKeyFingerprint());
}

TEST_F(AccountSetup, IndependentDeviceNeedsACoordinatedOneFirst) {
  const std::string email = uniqueEmail("independent");
  Device lone, coordinated;
  // The mode value is padded and capitalised, yet the error is the server-side one rather than
  // "invalid --mode", so the value was normalised. An independent device cannot be the account's
  // first device.
  RunResult r = lone.init(server, email, "pw", "lone", {"--mode", " Independent "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: wrong password, or this account has no master key yet; set up a coordinated device first, then "
            "add an independent one\n");
  EXPECT_FALSE(lone.has("config.json"));
  EXPECT_FALSE(lone.has("device.key"));

  // Once a coordinated device has created the account key, the same independent init succeeds.
  ASSERT_EQ(coordinated.init(server, email, "pw", "main").status, 0);
  r = lone.init(server, email, "pw", "lone", {"--mode", "independent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Account already exists \u2014 using it.\nEnrolled device \"lone\" (device_id="));
  EXPECT_THAT(r.out, HasSubstr(", mode=independent, space_id="));
  // The independent device creates its own space key under the password and prints no recovery
  // codes.
  EXPECT_THAT(r.out, HasSubstr("\nIndependent space master key created and wrapped under your password.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("RECOVERY CODES")));
  Json cfg = parseJson(slurp(lone.configDir() + "/config.json"));
  EXPECT_EQ(cfg["mode"], "independent");
  EXPECT_NE(cfg["space_id"], "00000000-0000-0000-0000-000000000000");
  // Its own sealed space: never the account's key.
  EXPECT_NE(lone.masterKeyFingerprint(), coordinated.masterKeyFingerprint());
}

// A forced re-init that cannot read an existing file must fail and leave all four enrolled files
// byte-for-byte unchanged.
TEST_F(AccountSetup, FailedForcedReinitKeepsTheEnrolledFiles) {
  const std::string email = uniqueEmail("force");
  Device a;
  ASSERT_EQ(a.init(server, email, "pw", "a").status, 0);
  const char* files[] = {"config.json", "device.key", "master.key", "state.json"};
  // Stores each file's exact bytes, to compare after the failed run.
  std::map<std::string, std::string> before;
  for (const char* f : files) before[f] = slurp(a.configDir() + "/" + f);

  // An old file that cannot be read (so could not be put back) stops the command
  // before anything is written. (A write failing halfway is covered in-process.)
  std::filesystem::rename(a.configDir() + "/state.json", a.configDir() + "/state.saved");
  // A directory named state.json replaces the real file, which waits aside as state.saved. The
  // command cannot read it as a file.
  std::filesystem::create_directory(a.configDir() + "/state.json");
  RunResult r = a.init(server, email, "pw", "a2", {"--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: "));
  // The real state.json is put back before the comparison, so all four files are checked against
  // their saved bytes.
  std::filesystem::remove(a.configDir() + "/state.json");
  std::filesystem::rename(a.configDir() + "/state.saved", a.configDir() + "/state.json");
  for (const char* f : files) EXPECT_EQ(slurp(a.configDir() + "/" + f), before[f]) << f;

  // With every file readable again, --force succeeds and rewrites config.json with the new device
  // name.
  r = a.init(server, email, "pw", "a2", {"--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(a.configDir() + "/config.json"), before["config.json"]);
  EXPECT_EQ(parseJson(slurp(a.configDir() + "/config.json"))["device_name"], "a2");
}

// Every case below should fail on flags or input alone, so none of them should reach the loopback
// URL on port 1.
TEST(AccountSetupOffline, FlagAndInputErrorsComeBeforeAnyServerCall) {
  Device d;
  const std::string nowhere = "http://127.0.0.1:1";
  // Each case pairs an argument list and standard input with the exit status and exact error
  // message expected.
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    int status;
    std::string err;
  } cases[] = {
      {{"init", "--server", nowhere, "--email", "a@b.c", "--device-name", "d", "--password-stdin", "--password",
        "x"},
       "", 1, "error: --password and --password-stdin are mutually exclusive\n"},
      {{"init", "--server", nowhere, "--email", "a@b.c", "--device-name", "d", "--password-stdin"},
       "", 1, "error: read password from stdin: EOF\n"},
      {{"init", "--server", nowhere, "--device-name", "d", "--password-stdin"}, "\n", 1,
       "error: email is required\n"},
      {{"init", "--mode", "shared"}, "", 1,
       "error: invalid --mode \"shared\": must be 'coordinated' or 'independent'\n"},
      {{"init", "--folder", "=Docs"}, "", 1,
       "error: --folder \"=Docs\" must supply both a local path and a prefix\n"},
  };
  for (const auto& c : cases) {
    RunResult r = d.run(c.args, c.stdinData);
    // The last argument labels each failure so the case can be identified.
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    // No failing case may leave a config.json behind.
    EXPECT_FALSE(d.has("config.json"));
  }

  // An undefined flag exits 2 and prints usage text without the "error:" prefix, which sets it
  // apart from the status-1 input errors above.
  RunResult r = d.run({"init", "-x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -x\nUsage of init:\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("error:")));
  // -h is not an error: it exits 0 and prints the same usage to standard error.
  r = d.run({"init", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, StartsWith("Usage of init:\n"));
}

}  // namespace
}  // namespace murkle::e2e
