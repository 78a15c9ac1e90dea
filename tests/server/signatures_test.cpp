// Signed requests as they arrive on the wire: the signature covers the request as
// received, the timestamp must be recent, a nonce works once, and the body limit holds.

#include <httplib.h>

#include <ctime>

#include "server_fixture.h"

namespace murkle::server {
namespace {

using testing::Account;
using testing::RunningServer;
using testing::TempDir;

// Holds one request exactly as it goes on the wire; the target carries its query string in the
// order that was signed.
struct Signed {
  std::string method, target, body;
  httplib::Headers headers;
};

// Signs a canonical string of method, target, timestamp, nonce and the body's SHA-256 hex with the
// Ed25519 key, then puts the four checked values into headers. Copies of the result share its
// nonce.
Signed sign(const Uuid& deviceId, const Bytes& key, std::string method, std::string target, std::string body,
            int64_t timestamp, std::string nonce = api::newNonce()) {
  std::string ts = std::to_string(timestamp);
  std::string canonical =
      api::canonicalRequestString(method, target, ts, nonce, crypto::sha256Hex(asBytes(body)));
  // The strings move into s only after canonical has used them.
  Signed s{std::move(method), std::move(target), std::move(body), {}};
  s.headers = {{"X-Device-Id", deviceId.str()},
               {"X-Timestamp", ts},
               {"X-Nonce", nonce},
               {"X-Signature", base64Std(crypto::ed25519Sign(key, asBytes(canonical)))}};
  return s;
}

class SignaturesTest : public ::testing::Test {
 protected:
  // These are declared in the order each needs the one before: the server runs in the temp dir,
  // and the account talks to the server's URL.
  TempDir dir;
  RunningServer server{dir.path() + "/data"};
  Account account{server.url(), "sig@example.com"};
  crypto::DeviceKeyPair keys = crypto::generateDeviceKey();
  Uuid device;

  void SetUp() override {
    account.create();
    device = account.anon()
                 .Enroll(account.email(), "d", testing::b64(keys.publicKey), account.password().authSecret(),
                         "coordinated", "")
                 .deviceId;
  }

  int send(const Signed& s) {
    httplib::Client cli(server.url());
    // Keeps the target as given, so the query reaches the server in the signed order.
    cli.set_url_encode(false);
    httplib::Result res = s.method == "GET"
                              ? cli.Get(s.target.c_str(), s.headers)
                              : cli.Post(s.target.c_str(), s.headers, s.body, "application/json");
    if (!res) return -1;
    // Every auth failure must also carry the AUTH_FAILED code in its body.
    if (res->status == 401) {
      EXPECT_NE(res->body.find("AUTH_FAILED"), std::string::npos) << res->body;
    }
    return res->status;
  }
};

TEST_F(SignaturesTest, AcceptsOnlyFreshUnalteredUnrepeatedRequests) {
  int64_t now = std::time(nullptr);
  Signed good = sign(device, keys.privateKey, "GET", "/v1/account/me", "", now);
  EXPECT_EQ(send(good), 200);
  // Sending the same Signed again reuses the nonce that the first send consumed.
  EXPECT_EQ(send(good), 401) << "replayed nonce";

  Signed checkpoint = sign(device, keys.privateKey, "POST", "/v1/sync/checkpoint",
                           R"({"synced_at":"2024-05-01T10:00:00Z"})", now);
  Signed tampered = checkpoint;
  tampered.body = R"({"synced_at":"2030-05-01T10:00:00Z"})";
  EXPECT_EQ(send(tampered), 401) << "body changed after signing";
  // This is still accepted after the tampered copy with the same nonce failed, so a rejected
  // request does not use up its nonce.
  EXPECT_EQ(send(checkpoint), 204);

  std::string since = "since=2024-05-01T10:00:00Z";
  Signed query = sign(device, keys.privateKey, "GET", "/v1/sync/delta?limit=5&" + since, "", now);
  Signed reordered = query;
  reordered.target = "/v1/sync/delta?" + since + "&limit=5";
  // The same parameters in another order fail, because the signature covers the target as
  // received, not a normalized form.
  EXPECT_EQ(send(reordered), 401) << "query signed in another order";
  EXPECT_EQ(send(query), 200);

  EXPECT_EQ(send(sign(device, keys.privateKey, "GET", "/v1/account/me", "", now - 301)), 401) << "stale";
  EXPECT_EQ(send(sign(device, keys.privateKey, "GET", "/v1/account/me", "", now + 301)), 401) << "future";
  // The accepted clock skew reaches at least 290 seconds and stops before 301.
  EXPECT_EQ(send(sign(device, keys.privateKey, "GET", "/v1/account/me", "", now - 290)), 200);

  Bytes otherKey = crypto::generateDeviceKey().privateKey;
  EXPECT_EQ(send(sign(device, otherKey, "GET", "/v1/account/me", "", now)), 401) << "wrong key";
  // An unknown device id gets the same 401 as a bad signature.
  EXPECT_EQ(send(sign(Uuid::newV4(), keys.privateKey, "GET", "/v1/account/me", "", now)), 401) << "unknown device";

  Signed missing = sign(device, keys.privateKey, "GET", "/v1/account/me", "", now);
  missing.headers.erase("X-Nonce");
  EXPECT_EQ(send(missing), 401);

  // Header names match whatever their letter case.
  Signed lower = sign(device, keys.privateKey, "GET", "/v1/account/me", "", now);
  // Each header name is lower-cased and its value kept.
  httplib::Headers renamed;
  for (auto& [k, v] : lower.headers) {
    std::string name = k;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    renamed.emplace(name, v);
  }
  lower.headers = renamed;
  EXPECT_EQ(send(lower), 200);
}

TEST_F(SignaturesTest, JsonBodiesOverOneMebibyteAreRefused) {
  Json big = Json::object();
  // 1 << 21 is 2,097,152 bytes, twice the limit, sent unsigned to the registration endpoint.
  big["email"] = std::string(1u << 21, 'x');
  auto e = testing::apiErrorOf([&] { api::Client(server.url()).doUnsigned("POST", "/v1/account/register", &big, nullptr); });
  EXPECT_EQ(e.status(), 413);
  EXPECT_EQ(e.code(), "PAYLOAD_TOO_LARGE");
  // Even the refusal carries a request id.
  EXPECT_FALSE(e.requestId().empty());
}

}  // namespace
}  // namespace murkle::server
