/*
 * Checks how the API client builds requests, against a local test server: query escaping, the
 * delta query string, and, for each client operation, the HTTP method, raw target, presence of an
 * X-Signature header and exact JSON body. A second test sets canned responses and checks that the
 * decoded field, or an ApiError with the server's code, reaches the caller. Each operation call
 * must produce exactly one recorded request, which its table row is then matched against.
 */
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/query.h"
#include "api/test_server.h"
#include "base/error.h"

namespace murkle::api {
namespace {

using testing::SeenRequest;
using testing::TestServer;

TEST(Query, EscapesAsQueryComponent) {
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // Unreserved characters pass through, a space becomes '+' and a literal '+' becomes %2B. Every
  // other byte, including each byte of a multi-byte UTF-8 character, becomes upper-case percent
  // hex.
  EXPECT_EQ(queryEscape("a+b c@x.org"), "a%2Bb+c%40x.org");
  EXPECT_EQ(queryEscape("/?&=#%:"), "%2F%3F%26%3D%23%25%3A");
  EXPECT_EQ(queryEscape("\xC3\xA9\x01"), "%C3%A9%01");
}

TEST(Query, DeltaQueryOrderAndTimeForm) {
  // The +02:00 offset is converted to UTC, so 12:00:00.5+02:00 appears as 10:00:00.5Z.
  const Time utcPlus2 = Time::parse("2024-05-01T12:00:00.5+02:00");
  struct Case {
    Time since;
    std::string cursor;
    int limit;
    std::string want;
  };
  // Keys come out in alphabetical order (after, limit, since). An empty cursor and a limit of zero
  // or below are left out. Trailing zeros of the fraction are dropped, so .120000000 prints as
  // .12, and the zero Time prints as year 0001.
  const std::vector<Case> cases = {
      {utcPlus2, "", 0, "since=2024-05-01T10%3A00%3A00.5Z"},
      {utcPlus2, "", -3, "since=2024-05-01T10%3A00%3A00.5Z"},
      {utcPlus2, "p 2", 500, "after=p+2&limit=500&since=2024-05-01T10%3A00%3A00.5Z"},
      {Time::parse("2024-05-01T10:00:00.120000000Z"), "", 1, "limit=1&since=2024-05-01T10%3A00%3A00.12Z"},
      {Time(), "x", 0, "after=x&since=0001-01-01T00%3A00%3A00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(deltaQuery(c.since, c.cursor, c.limit), c.want);
}

// One row of the operation table: call runs the operation on the given client, and the other
// fields describe the single request it must send.
struct OpCase {
  std::string name;
  std::function<void(const Client&)> call;
  std::string method;
  std::string target;
  bool isSigned;
  std::string body;  // "*" when not checked here
};

TEST(Operations, MethodPathSigningAndBody) {
  TestServer server;
  Bytes pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  // libsodium must be initialised before a key pair is generated.
  ASSERT_GE(sodium_init(), 0);
  crypto_sign_keypair(pk.data(), sk.data());
  // enrolled has a device ID and signs its requests. fresh shares the key but has a nil ID. The
  // FetchMasterKey rows call these two directly, ignoring the client passed in, to show that only
  // the enrolled one signs.
  const Client enrolled(server.url(), Uuid::newV4(), sk);
  const Client fresh(server.url(), Uuid(), sk);  // a key but no device ID yet (init)
  const Uuid id = Uuid::parse("0b6b3c1e-8f4a-4c7e-9a51-2d1f0e6c7b3a");
  const std::string ids = id.str();
  const Time t = Time::parse("2024-05-01T10:00:00.25Z");

  ChangePasswordReq change;
  change.email = "a@b.c";
  change.authSecret = "s";
  change.wrappedMasterKey = "w";
  change.masterKeySalt = "m";
  change.authVerifier = "v";
  change.passwordBind = "pb";

  // Empty string fields are left out of bodies, as with the empty TOTP code in the enrolled fetch
  // and the empty strings given to StageSpaceRewrap and RecoveryComplete. An empty recovery code
  // list is still sent as [], and query values are escaped, as in a+b%2Fc.
  const std::vector<OpCase> cases = {
      {"Register", [](const Client& c) { c.Register("a@b.c", "$h"); }, "POST",
       "/v1/account/register", false, R"({"email":"a@b.c","password_hash":"$h"})"},
      {"AuthorizeMasterKeySetup", [](const Client& c) { c.AuthorizeMasterKeySetup("a@b.c", "p"); },
       "POST", "/v1/account/master-key/authorize", false, R"({"email":"a@b.c","auth_hash":"p"})"},
      {"FetchMasterKeySalt", [](const Client& c) { c.FetchMasterKeySalt("a@b.c"); }, "GET",
       "/v1/account/master-key/salt?email=a%40b.c", false, ""},
      {"FetchMasterKey enrolled", [&](const Client&) { enrolled.FetchMasterKey("a@b.c", "s", ""); },
       "POST", "/v1/account/master-key/fetch", true, R"({"email":"a@b.c","auth_secret":"s"})"},
      {"FetchMasterKey during init", [&](const Client&) { fresh.FetchMasterKey("a@b.c", "s", "123456"); },
       "POST", "/v1/account/master-key/fetch", false,
       R"({"email":"a@b.c","auth_secret":"s","totp_code":"123456"})"},
      {"RecoveryBegin", [](const Client& c) { c.RecoveryBegin("a@b.c", "h"); }, "POST",
       "/v1/auth/recovery/begin", false, R"({"email":"a@b.c","code_hash":"h"})"},
      {"Enroll", [](const Client& c) { c.Enroll("a@b.c", "laptop", "pk", "s", "independent", ""); },
       "POST", "/v1/devices/enroll", false,
       R"({"email":"a@b.c","device_name":"laptop","public_key":"pk","auth_secret":"s","mode":"independent"})"},
      {"EnrollTrusted", [](const Client& c) { c.EnrollTrusted("laptop", "pk", "tok", "wpk"); },
       "POST", "/v1/devices/enroll", false,
       R"({"device_name":"laptop","public_key":"pk","enrollment_token":"tok","wrap_public_key":"wpk"})"},
      {"DeviceStatus", [&](const Client& c) { c.DeviceStatus(id); }, "GET",
       "/v1/devices/status?device_id=" + ids, true, ""},
      {"IssueEnrollmentToken", [](const Client& c) { c.IssueEnrollmentToken(); }, "POST",
       "/v1/devices/enrollment-token", true, ""},
      {"ApproveDevice", [&](const Client& c) { c.ApproveDevice("sealed", "wpk", id); }, "POST",
       "/v1/devices/" + ids + "/approve", true,
       R"({"wrapped_master_key":"sealed","wrap_public_key":"wpk"})"},
      {"RevokeDevice", [&](const Client& c) { c.RevokeDevice(id); }, "DELETE", "/v1/devices/" + ids,
       true, ""},
      {"ChangePassword", [&](const Client& c) { c.ChangePassword(change); }, "POST",
       "/v1/auth/password/change", false,
       R"({"email":"a@b.c","auth_secret":"s","wrapped_master_key":"w","master_key_salt":"m",)"
       R"("auth_verifier":"v","password_bind":"pb"})"},
      {"GcStorage", [](const Client& c) { c.GcStorage(100); }, "POST",
       "/v1/sync/gc/storage?limit=100", true, ""},
      {"PresignUpload", [](const Client& c) { c.PresignUpload("a b/c"); }, "GET",
       "/v1/sync/presign/upload?filename=a+b%2Fc", true, ""},
      {"PresignDownload", [](const Client& c) { c.PresignDownload("k/1"); }, "GET",
       "/v1/sync/presign/download?storage_key=k%2F1", true, ""},
      {"DeleteFile without base", [&](const Client& c) { c.DeleteFile("", id); }, "DELETE",
       "/v1/sync/file/" + ids, true, ""},
      {"DeleteFile with base", [&](const Client& c) { c.DeleteFile("ab12", id); }, "DELETE",
       "/v1/sync/file/" + ids + "?base_checksum=ab12", true, ""},
      {"Delta first page", [&](const Client& c) { c.Delta(t, "", 0); }, "GET",
       "/v1/sync/delta?since=2024-05-01T10%3A00%3A00.25Z", true, ""},
      {"Checkpoint", [&](const Client& c) { c.Checkpoint(t); }, "POST", "/v1/sync/checkpoint", true,
       R"({"synced_at":"2024-05-01T10:00:00.25Z"})"},
      {"ResetCheckpoint", [](const Client& c) { c.ResetCheckpoint(); }, "DELETE",
       "/v1/sync/checkpoint", true, ""},
      {"SetMasterKey", [](const Client& c) { c.SetMasterKey({"a@b.c", "w", "m", "v", "tok"}); },
       "POST", "/v1/account/master-key", false,
       R"({"email":"a@b.c","wrapped_master_key":"w","master_key_salt":"m","auth_verifier":"v","setup_token":"tok"})"},
      {"SetSpaceMasterKey", [](const Client& c) { c.SetSpaceMasterKey({"w", "m", "v"}); }, "POST",
       "/v1/sync/space/master-key", true,
       R"({"wrapped_master_key":"w","master_key_salt":"m","auth_verifier":"v"})"},
      {"UploadRecoveryCodes",
       [](const Client& c) { c.UploadRecoveryCodes({"a@b.c", {{"h1", "w1"}}, "s"}); }, "POST",
       "/v1/account/recovery-codes", false,
       R"({"email":"a@b.c","codes":[{"code_hash":"h1","wrapped_master_key":"w1"}],"auth_secret":"s"})"},
      {"StageSpaceRewrap",
       [](const Client& c) { c.StageSpaceRewrap({"a@b.c", "s", "", "w", "m", "v", "", "pb"}); },
       "POST", "/v1/sync/space/password-rewrap", true,
       R"({"email":"a@b.c","auth_secret":"s","wrapped_master_key":"w","master_key_salt":"m",)"
       R"("auth_verifier":"v","password_bind":"pb"})"},
      {"RecoveryComplete",
       [](const Client& c) { c.RecoveryComplete({"a@b.c", "h", "w", "m", "v", "", {}}); }, "POST",
       "/v1/auth/recovery/complete", false,
       R"({"email":"a@b.c","code_hash":"h","wrapped_master_key":"w","master_key_salt":"m",)"
       R"("auth_verifier":"v","recovery_codes":[]})"},
  };

  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before the call keeps each row independent of earlier ones: each row must add
    // exactly one request.
    size_t before = server.seen().size();
    // Every row is run with the enrolled client; only the FetchMasterKey rows pick their own.
    c.call(enrolled);
    std::vector<SeenRequest> seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const SeenRequest& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // A request counts as signed exactly when it carries the X-Signature header.
    EXPECT_EQ(r.header("X-Signature") != nullptr, c.isSigned);
    EXPECT_EQ(r.body, c.body);
    // A content type only with a body; a bodiless POST still states its length.
    EXPECT_EQ(r.header("Content-Type") != nullptr, !r.body.empty());
    if (r.method == "POST" && r.body.empty()) {
      ASSERT_NE(r.header("Content-Length"), nullptr);
      EXPECT_EQ(*r.header("Content-Length"), "0");
    }
  }
}

TEST(Operations, ResponsesReachTheCaller) {
  TestServer server;
  // This client has only a URL, no device key.
  Client client(server.url());
  // respondWith applies to every later request until it is replaced, so each call below sees the
  // response set just before it.
  server.respondWith(200, R"({"setup_token":"st-1","expires_in":600})");
  EXPECT_EQ(client.AuthorizeMasterKeySetup("a@b.c", "p"), "st-1");
  server.respondWith(200, R"({"master_key_salt":"c2FsdA=="})");
  EXPECT_EQ(client.FetchMasterKeySalt("a@b.c"), "c2FsdA==");
  server.respondWith(200, R"({"wrapped_master_key":"d3JhcA=="})");
  EXPECT_EQ(client.RecoveryBegin("a@b.c", "h"), "d3JhcA==");
  server.respondWith(200, R"({"kdf":"argon2id","memory_kib":65536,"iterations":3,"parallelism":2,"salt":"AA=="})");
  LoginKDFResp kdf = client.FetchLoginKDF("a@b.c");
  EXPECT_EQ(kdf.memoryKib, 65536u);
  EXPECT_EQ(kdf.parallelism, 2);
  // A 409 status with an error object makes the call throw an ApiError carrying the server's code
  // instead of returning.
  server.respondWith(409, R"({"error":{"code":"MASTER_KEY_EXISTS","message":"exists"}})");
  try {
    client.SetMasterKey({});
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), "MASTER_KEY_EXISTS");
  }
}

}  // namespace
}  // namespace murkle::api
