// Accounts, login parameters, the master key, authenticator codes and recovery.

#include <sstream>

#include "server/server_main.h"
#include "server/totp.h"
#include "server_fixture.h"

namespace murkle::server {
namespace {

using testing::Account;
using testing::apiErrorOf;
using testing::b64;
using testing::Password;
using testing::RunningServer;
using testing::TempDir;

// Each test gets its own data directory and server; members initialize in declaration order, so
// dir exists before server reads its path.
class AccountsTest : public ::testing::Test {
 protected:
  TempDir dir;
  RunningServer server{dir.path() + "/data"};
};

TEST_F(AccountsTest, RegistrationIsUniquePerLowerCasedEmail) {
  Account a(server.url(), "Alice@Example.com");
  // Registers with mixed case; the response carries the lower-cased email and the free plan.
  auto r = a.anon().Register("Alice@Example.com", a.password().loginHashString());
  EXPECT_EQ(r.email, "alice@example.com");
  EXPECT_FALSE(r.userId.isNil());
  EXPECT_EQ(r.plan, "free");

  // A differently-cased duplicate conflicts because uniqueness is on the lower-cased email, and
  // error answers still carry a request id.
  auto e = apiErrorOf([&] { a.anon().Register("ALICE@example.COM", Password().loginHashString()); });
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.code(), "EMAIL_EXISTS");
  EXPECT_FALSE(e.requestId().empty());
}

TEST_F(AccountsTest, LoginParametersComeFromTheStoredHashAndUnknownEmailsGetStableFakes) {
  Account a(server.url(), "bob@example.com");
  a.create();
  // The parameters are read from the stored login hash: argon2id, 65536 KiB (64 MiB), 3
  // iterations, parallelism 2, and the salt the Password helper used.
  auto kdf = a.anon().FetchLoginKDF("bob@example.com");
  EXPECT_EQ(kdf.kdf, "argon2id");
  EXPECT_EQ(kdf.memoryKib, 65536u);
  EXPECT_EQ(kdf.iterations, 3u);
  EXPECT_EQ(kdf.parallelism, 2);
  EXPECT_EQ(kdf.salt, b64(a.password().loginSalt));

  // Unknown emails get fake parameters: the same email always gets the same 16-byte salt, a
  // different email gets a different one, and the memory cost matches a real account, so the
  // answer has the same form either way.
  auto unknown1 = a.anon().FetchLoginKDF("nobody@example.com");
  auto unknown2 = a.anon().FetchLoginKDF("nobody@example.com");
  auto other = a.anon().FetchLoginKDF("somebody@example.com");
  EXPECT_EQ(unknown1.salt, unknown2.salt);
  EXPECT_NE(unknown1.salt, other.salt);
  EXPECT_EQ(decodeBase64Std(unknown1.salt).size(), 16u);
  EXPECT_EQ(unknown1.memoryKib, kdf.memoryKib);
}

TEST_F(AccountsTest, MasterKeySetupNeedsTheLoginProofAndHappensOnce) {
  Account a(server.url(), "carol@example.com");
  Password& pw = a.password();
  a.anon().Register(a.email(), pw.loginHashString());

  // Without a master key the salt is still stable and the fetch is refused.
  std::string salt = a.anon().FetchMasterKeySalt(a.email());
  // Before any master key exists the salt is already fixed, while fetching the key is refused with
  // AUTH_FAILED.
  EXPECT_EQ(salt, a.anon().FetchMasterKeySalt(a.email()));
  EXPECT_EQ(apiErrorOf([&] { a.anon().FetchMasterKey(a.email(), pw.authSecret(), ""); }).code(), "AUTH_FAILED");

  // A random 32-byte value in place of the login hash does not authorize setup.
  EXPECT_EQ(apiErrorOf([&] { a.anon().AuthorizeMasterKeySetup(a.email(), testing::randomB64(32)); }).code(),
            "AUTH_FAILED");
  // The base64 login hash authorizes setup and returns a token that SetMasterKey must carry.
  std::string token = a.anon().AuthorizeMasterKeySetup(a.email(), b64(pw.loginHash));
  std::string wrapped = pw.wrapped();
  api::SetMasterKeyReq set{a.email(), wrapped, b64(pw.masterKeySalt), pw.verifier(), token};
  a.anon().SetMasterKey(set);

  // The token was single use; a new one meets the existing key.
  EXPECT_EQ(apiErrorOf([&] { a.anon().SetMasterKey(set); }).code(), "AUTH_FAILED");
  // A fresh token gets past authorization and then meets the stored key, giving 409
  // MASTER_KEY_EXISTS rather than AUTH_FAILED.
  set.setupToken = a.anon().AuthorizeMasterKeySetup(a.email(), b64(pw.loginHash));
  auto exists = apiErrorOf([&] { a.anon().SetMasterKey(set); });
  EXPECT_EQ(exists.status(), 409);
  EXPECT_EQ(exists.code(), "MASTER_KEY_EXISTS");

  EXPECT_EQ(a.anon().FetchMasterKeySalt(a.email()), b64(pw.masterKeySalt));
  auto got = a.anon().FetchMasterKey(a.email(), pw.authSecret(), "");
  EXPECT_EQ(got.wrappedMasterKey, wrapped);
  EXPECT_EQ(got.masterKeySalt, b64(pw.masterKeySalt));
  // A wrong auth secret is a 401 with the same AUTH_FAILED code as a missing key.
  auto wrong = apiErrorOf([&] { a.anon().FetchMasterKey(a.email(), testing::randomB64(32), ""); });
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_EQ(wrong.code(), "AUTH_FAILED");
}

TEST_F(AccountsTest, MalformedInputIsRefusedWithACode) {
  api::Client c(server.url());
  // Each call uses an address with no account, yet the expected answer is INVALID_FIELD, not
  // AUTH_FAILED, so field checks run before any account lookup.
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"bad email", [&] { c.Register("no-at-sign", Password().loginHashString()); }},
      {"bad login hash", [&] { c.Register("x@example.com", "$argon2id$v=19$m=1,t=1,p=1$AA$AA"); }},
      {"short auth hash", [&] { c.AuthorizeMasterKeySetup("x@example.com", testing::randomB64(31)); }},
      {"not base64", [&] { c.FetchMasterKey("x@example.com", "***", ""); }},
      {"bad code hash", [&] { c.RecoveryBegin("x@example.com", testing::randomB64(16)); }},
  };
  for (const auto& tc : cases) {
    auto e = apiErrorOf(tc.call);
    EXPECT_EQ(e.status(), 400) << tc.name;
    EXPECT_EQ(e.code(), "INVALID_FIELD") << tc.name;
  }
}

TEST(Totp, MatchesTheReferenceVectors) {
  Bytes secret = toBytes("12345678901234567890");
  // A fixed 20-byte ASCII secret and three timestamps with their expected six-digit codes; leading
  // zeros are kept, as in "081804" and "005924".
  EXPECT_EQ(totpCode(secret, 59), "287082");
  EXPECT_EQ(totpCode(secret, 1111111109), "081804");
  EXPECT_EQ(totpCode(secret, 1234567890), "005924");
  // Verification accepts a code one 30-second step early or late but not two steps away, and a
  // five-digit code never matches.
  EXPECT_TRUE(totpVerify(secret, "287082", 59 + 30));   // one step late
  EXPECT_TRUE(totpVerify(secret, "287082", 59 - 30));   // one step early
  EXPECT_FALSE(totpVerify(secret, "287082", 59 + 60));  // two steps late
  EXPECT_FALSE(totpVerify(secret, "28708", 59));
}

TEST_F(AccountsTest, AuthenticatorCodesGuardTheMasterKeyAndEnrollment) {
  Account a(server.url(), "dave@example.com");
  a.create();

  std::istringstream in;
  std::ostringstream out, err;
  Io io{in, out, err};
  // serverMain runs the command line against the same data directory while the server is running
  // and prints the base32 secret; the upper-case email still finds the account.
  ASSERT_EQ(serverMain({"totp", "enable", "--email", "DAVE@example.com", "--data", dir.path() + "/data"}, io), 0)
      << err.str();
  std::string secretText = out.str();
  while (!secretText.empty() && secretText.back() == '\n') secretText.pop_back();
  // Trailing newlines are stripped before decoding, and the unpadded base32 must give a 20-byte
  // secret.
  Bytes secret = decodeBase32NoPad(secretText);
  ASSERT_EQ(secret.size(), 20u);
  int64_t now = std::time(nullptr);

  const auto& pw = a.password();
  // A missing code and a wrong code must both fail with TOTP_REQUIRED, for both the key fetch and
  // enrollment.
  for (std::string code : {std::string(), std::string("000000")}) {
    // "000000" could by chance be the valid code for the current window; if so "999999" is used,
    // so the case stays a wrong code.
    if (!code.empty() && totpVerify(secret, code, now)) code = "999999";
    auto e = apiErrorOf([&] { a.anon().FetchMasterKey(a.email(), pw.authSecret(), code); });
    EXPECT_EQ(e.code(), "TOTP_REQUIRED") << code;
    EXPECT_EQ(apiErrorOf([&] { a.enroll("coordinated", code); }).code(), "TOTP_REQUIRED") << code;
  }
  // A wrong password is still just a wrong password.
  EXPECT_EQ(apiErrorOf([&] { a.anon().FetchMasterKey(a.email(), testing::randomB64(32), ""); }).code(),
            "AUTH_FAILED");
  // The current code unlocks the fetch, and a code from the previous 30-second step still allows
  // enrollment.
  a.anon().FetchMasterKey(a.email(), pw.authSecret(), totpCode(secret, now));
  a.enroll("coordinated", totpCode(secret, now - 30));

  // After disable, an empty code works again; enabling for an unknown email makes serverMain
  // return 1.
  ASSERT_EQ(serverMain({"totp", "disable", "--email", "dave@example.com", "--data", dir.path() + "/data"}, io), 0);
  a.anon().FetchMasterKey(a.email(), pw.authSecret(), "");
  EXPECT_EQ(serverMain({"totp", "enable", "--email", "nobody@example.com", "--data", dir.path() + "/data"}, io), 1);
}

TEST_F(AccountsTest, RecoveryReplacesPasswordWrapAndAllCodes) {
  Account a(server.url(), "erin@example.com");
  a.create();
  const api::Client& c = a.anon();
  // Each code is a base64 32-byte code hash and a 60-byte wrapped master key.
  auto code = [] { return api::RecoveryCodeWire{testing::randomB64(32), testing::randomB64(60)}; };
  std::vector<api::RecoveryCodeWire> codes = {code(), code(), code()};

  // The upload needs the account's auth secret; a random one is refused.
  EXPECT_EQ(apiErrorOf([&] {
              c.UploadRecoveryCodes(api::UploadRecoveryReq{a.email(), codes, testing::randomB64(32)});
            }).code(),
            "AUTH_FAILED");
  c.UploadRecoveryCodes(api::UploadRecoveryReq{a.email(), codes, a.password().authSecret()});
  // Beginning recovery with any uploaded code hash returns that code's wrapped master key.
  EXPECT_EQ(c.RecoveryBegin(a.email(), codes[1].codeHash), codes[1].wrappedMasterKey);
  // Once set, codes change only through a recovery: the password alone (no second
  // factor) cannot swap in codes of its own.
  auto mine = code();
  EXPECT_EQ(apiErrorOf([&] {
              c.UploadRecoveryCodes(api::UploadRecoveryReq{a.email(), {mine}, a.password().authSecret()});
            }).code(),
            "RECOVERY_CODES_EXIST");
  // The refused upload stored nothing, so mine's hash does not work.
  EXPECT_EQ(apiErrorOf([&] { c.RecoveryBegin(a.email(), mine.codeHash); }).code(), "AUTH_FAILED");
  EXPECT_EQ(apiErrorOf([&] { c.RecoveryBegin(a.email(), testing::randomB64(32)); }).code(), "AUTH_FAILED");
  // A valid code hash for this account fails under another email: codes are bound to their
  // account.
  EXPECT_EQ(apiErrorOf([&] { c.RecoveryBegin("other@example.com", codes[1].codeHash); }).code(), "AUTH_FAILED");

  Password fresh;
  std::vector<api::RecoveryCodeWire> newCodes = {code(), code()};
  std::string wrapped = fresh.wrapped();
  // Completing recovery replaces the wrapped key, its salt, the verifier, the login hash and the
  // whole code set at once.
  c.RecoveryComplete(api::RecoveryCompleteReq{a.email(), codes[1].codeHash, wrapped, b64(fresh.masterKeySalt),
                                              fresh.verifier(), fresh.loginHashString(), newCodes});

  // Every old code fails afterwards, including the two that were never used.
  for (const auto& old : codes) {
    EXPECT_EQ(apiErrorOf([&] { c.RecoveryBegin(a.email(), old.codeHash); }).code(), "AUTH_FAILED");
  }
  EXPECT_EQ(c.RecoveryBegin(a.email(), newCodes[0].codeHash), newCodes[0].wrappedMasterKey);
  EXPECT_EQ(c.FetchMasterKey(a.email(), fresh.authSecret(), "").wrappedMasterKey, wrapped);
  // The old password's auth secret no longer fetches the key, and the login salt is the new one.
  EXPECT_EQ(apiErrorOf([&] { c.FetchMasterKey(a.email(), a.password().authSecret(), ""); }).code(), "AUTH_FAILED");
  EXPECT_EQ(c.FetchLoginKDF(a.email()).salt, b64(fresh.loginSalt));
  // The used code cannot complete a second recovery.
  EXPECT_EQ(apiErrorOf([&] {
              // codes[1] was replaced with the rest of the old set, so it cannot start a second
              // recovery.
              c.RecoveryComplete(api::RecoveryCompleteReq{a.email(), codes[1].codeHash, fresh.wrapped(),
                                                          b64(fresh.masterKeySalt), fresh.verifier(), "", {}});
            }).code(),
            "AUTH_FAILED");
}

}  // namespace
}  // namespace murkle::server
