// Password change, storage clean-up and recovery against the real server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "e2e/account_fixture.h"

namespace murkle::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Google Test builds a new fixture for each test, so each test starts and stops its own server,
// along with its data directory.
class PasswordAndRecovery : public ::testing::Test {
 protected:
  ServerProcess server;
};

// Covers two failed attempts and then one successful change. After that, only the new password may
// enroll another device, and that device must hold the same master key.
TEST_F(PasswordAndRecovery, ChangedPasswordEnrollsTheNextDevice) {
  const std::string email = uniqueEmail("pwchange");
  Device a;
  ASSERT_EQ(a.init(server, email, "old secret", "a").status, 0);

  // Prompted answers come from standard input, one line each.
  RunResult r = a.run({"password"}, std::string("wrong\nnew secret\n"));
  // The current password is checked by the server first, so a wrong one ends in the server's 401
  // and the new password is never used.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: verify current password: api 401 "));
  // Two empty lines make both answers empty. The command rejects this itself, with a fixed message
  // and no api status.
  r = a.run({"password"}, std::string("\n\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: current and new password are required\n");

  // The new password is typed with surrounding spaces. Device c below logs in with the trimmed
  // form, which proves the prompt trimmed the answer.
  r = a.run({"password"}, std::string("old secret\n  new secret  \n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Current password: New password: Password changed. Master key re-wrapped; recovery codes and device "
            "wraps unchanged.\n");
  // master.key was rewritten with the same key.
  const std::string key = a.masterKeyFingerprint();

  // b tries the old password and must be refused. c uses the new password without its padding and
  // must unwrap the key that a still holds.
  Device b, c;
  r = b.init(server, email, "old secret", "b");
  EXPECT_EQ(r.status, 1) << "the old password no longer works";
  r = c.init(server, email, "new secret", "c");  // prompted answers are trimmed
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c.masterKeyFingerprint(), key);

  // No files were ever synced on this account, so gc finds nothing to delete and nothing left.
  r = a.run({"gc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 0 orphaned blob(s); 0 remaining.\n");
}

// The recovery codes printed at init reset the password for a device that has no config. Each
// reset retires every earlier code and prints ten new ones.
TEST_F(PasswordAndRecovery, RecoveryCodeResetsThePasswordOnce) {
  const std::string email = uniqueEmail("recover");
  Device a;
  RunResult r = a.init(server, email, "forgotten", "a");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> codes = recoveryCodesIn(r.out);
  ASSERT_EQ(codes.size(), 10u);

  // Typed in lower case without dashes; the prompted password is trimmed.
  std::string typed = codes[3];
  // Removing the dashes and lowercasing the code checks that the server matches recovery codes
  // without regard to dashes or letter case.
  typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char ch) { return std::tolower(ch); });
  Device stranger;
  // The server URL ends in a slash, and the email, code and padded password come from standard
  // input in the order the prompts appear.
  r = stranger.run({"recover", "--server", server.url() + "/"}, email + "\n" + typed + "\n  brand new  \n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Email: Recovery code: New account password: Password reset and recovery codes "
                                "regenerated.\n\n=== RECOVERY CODES"));
  EXPECT_THAT(r.out, HasSubstr("\n========================================\n\nNext: run `murkle-syncd init` on "
                               "this device with your new password.\n"));
  std::vector<std::string> fresh = recoveryCodesIn(r.out);
  ASSERT_EQ(fresh.size(), 10u);
  // None of the ten old codes may appear again among the new ones.
  for (const std::string& old : codes) EXPECT_EQ(std::count(fresh.begin(), fresh.end(), old), 0);
  EXPECT_FALSE(stranger.has("config.json")) << "recover writes nothing locally";

  // The new password enrolls a device holding the unchanged master key.
  Device b;
  r = b.init(server, email, "brand new", "b");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.masterKeyFingerprint(), a.masterKeyFingerprint());

  // Every old code is retired; a new one works.
  r = stranger.run({"recover", "--server", server.url(), "--email", email}, codes[5] + "\nanother\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: recovery begin: api "));
  EXPECT_THAT(r.out, Not(HasSubstr("RECOVERY CODES")));
  // A code from the new set works. That run is itself a reset, so it retires this set in turn.
  r = stranger.run({"recover", "--server", server.url(), "--email", email}, fresh[0] + "\nthird\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// The email comes from a flag, so the only prompts are the server URL, which offers a default
// because no config exists, and the recovery code. The empty code is refused locally.
TEST(RecoverOffline, MissingAnswersFailBeforeAnyServerCall) {
  Device d;
  RunResult r = d.run({"recover", "--email", "a@b.c"}, std::string("\n\n"));
  EXPECT_EQ(r.status, 1);
  // No configuration: the built-in server is offered.
  EXPECT_EQ(r.out, "Server URL [http://localhost:8080]: Recovery code: ");
  EXPECT_EQ(r.err, "error: recovery code is required\n");
}

}  // namespace
}  // namespace murkle::e2e
