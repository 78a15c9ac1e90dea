/*
 * Checks how the API client talks to an in-process TestServer that records each request and
 * returns whatever reply it was last told to send. The tests cover base-URL handling, the device
 * signature headers, how bodies and queries are encoded, how error replies become ApiError, how
 * bad success bodies are rejected, how transport failures are reported, when signing is refused,
 * and sharing one client between threads. Every signed request is checked the same way by
 * expectSignedBy: it rebuilds the signed text from the request the server saw and verifies it with
 * the device's public key.
 */
#include <sodium.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/test_server.h"
#include "base/encoding.h"
#include "base/error.h"
#include "crypto/primitives.h"

namespace murkle::api {
namespace {

using testing::SeenRequest;
using testing::TestServer;

// The body hash that signed requests without a body must sign, in the same lower-case hex form
// sha256Hex produces for requests that do have a body.
constexpr const char* kEmptyBodyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Makes a fresh libsodium signing key pair for each test, so no key material is shared between
// tests.
struct DeviceKey {
  Bytes pk = Bytes(crypto_sign_PUBLICKEYBYTES);
  Bytes sk = Bytes(crypto_sign_SECRETKEYBYTES);
  DeviceKey() {
    // libsodium has to be initialised before crypto_sign_keypair is used; a negative result means
    // it could not be, so construction throws.
    if (sodium_init() < 0) throw Error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }
};

// Rebuilds the signed text from what the server received and checks it against
// the device's public key.
void expectSignedBy(const SeenRequest& r, const Uuid& device, const Bytes& pk,
                    const std::string& bodyHash) {
  // A missing header gives a null pointer, so all four are asserted present before any of them is
  // dereferenced.
  const std::string* id = r.header("X-Device-Id");
  const std::string* ts = r.header("X-Timestamp");
  const std::string* nonce = r.header("X-Nonce");
  const std::string* sig = r.header("X-Signature");
  ASSERT_TRUE(id && ts && nonce && sig);
  EXPECT_EQ(*id, device.str());
  // The timestamp is whole seconds since the epoch and may differ by up to 5 seconds from this
  // machine's clock when the check runs.
  EXPECT_NEAR(std::stoll(*ts), static_cast<long long>(std::time(nullptr)), 5);
  // The nonce is 16 random bytes in unpadded URL-safe base64: 16 bytes need ceil(16*8/6) = 22
  // characters.
  EXPECT_EQ(nonce->size(), 22u);
  EXPECT_EQ(decodeBase64URLNoPad(*nonce).size(), 16u);
  // The signature is standard base64 with padding, so 64 signature bytes take 4*ceil(64/3) = 88
  // characters.
  ASSERT_EQ(sig->size(), 88u);
  // The signed text is method, target with its query exactly as sent, timestamp, nonce and body
  // hash, joined by newlines with no trailing newline.
  std::string canonical = r.method + "\n" + r.target + "\n" + *ts + "\n" + *nonce + "\n" + bodyHash;
  EXPECT_TRUE(crypto::ed25519Verify(pk, asBytes(canonical), decodeBase64Std(*sig)))
      << "canonical:\n" << canonical;
}

// Header names are collected into a set so the test can check their exact spelling, which header()
// lookups might not show.
std::set<std::string> headerNames(const SeenRequest& r) {
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(k);
  return names;
}

TEST(Transport, SignedGetUnderBasePathWithTrailingSlashes) {
  TestServer server;
  DeviceKey key;
  Uuid device = Uuid::newV4();
  // Trailing slashes after the base path are dropped, so "/api//" becomes "/api" and request paths
  // are added after it.
  Client client(server.url() + "/api//", device, key.sk);
  EXPECT_EQ(client.baseURL(), server.url() + "/api");

  // The reply is not checked here; the test only looks at what the server received.
  client.AccountMe();
  SeenRequest r = server.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/account/me");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("Content-Type"), nullptr);
  expectSignedBy(r, device, key.pk, kEmptyBodyHash);
  // Names travel in their canonical form, first letter of each word upper case.
  std::set<std::string> names = headerNames(r);
  for (const char* n : {"X-Device-Id", "X-Timestamp", "X-Nonce", "X-Signature"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
}

TEST(Transport, SignedPostSignsExactBodyAndQuery) {
  TestServer server;
  DeviceKey key;
  Uuid device = Uuid::newV4();
  Client client(server.url(), device, key.sk);

  RecordFileReq req;
  req.encryptedPath = "ZW5j";
  req.pathHash = "aGFzaA==";
  req.checksum = "ab";
  req.encryptedChecksum = "cd";
  req.sizeBytes = 5;
  req.storageKey = "k1";
  // The reply carries an unknown "extra" field, which the decoder must ignore instead of failing.
  server.respondWith(200, R"({"file_id":"6f1c1c64-4b2b-4d4e-9a4e-0a3c3e5b8f10","extra":1})");
  RecordFileResp resp = client.RecordFile(req);
  EXPECT_EQ(resp.fileId.str(), "6f1c1c64-4b2b-4d4e-9a4e-0a3c3e5b8f10");

  SeenRequest r = server.last();
  EXPECT_EQ(r.target, "/v1/sync/file");
  // Field order kept, empty base checksum and false conflict flag left out.
  EXPECT_EQ(r.body,
            R"({"encrypted_path":"ZW5j","path_hash":"aGFzaA==","checksum":"ab",)"
            R"("encrypted_checksum":"cd","size_bytes":5,"storage_key":"k1"})");
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  expectSignedBy(r, device, key.pk, crypto::sha256Hex(asBytes(r.body)));

  // A signed request with a query signs the query exactly as sent.
  server.respondWith(200, "{}");
  // The +02:00 offset is converted to UTC in the query, and the "/" in the cursor and the ":" in
  // the time are percent-encoded; the keys appear in alphabetical order.
  client.Delta(Time::parse("2024-05-01T12:00:00.5+02:00"), "c/1", 500);
  r = server.last();
  EXPECT_EQ(r.target, "/v1/sync/delta?after=c%2F1&limit=500&since=2024-05-01T10%3A00%3A00.5Z");
  expectSignedBy(r, device, key.pk, kEmptyBodyHash);
}

TEST(Transport, UnsignedRequestsCarryNoSignature) {
  TestServer server;
  // A client built from a URL alone has no device or key, so it sends requests unsigned; the
  // trailing "/" is trimmed from this URL too.
  Client client(server.url() + "/");
  client.FetchLoginKDF("a+b c@x.org");
  SeenRequest r = server.last();
  // The query uses form encoding: "+" becomes %2B, a space becomes "+", and "@" becomes %40.
  EXPECT_EQ(r.target, "/v1/auth/kdf?email=a%2Bb+c%40x.org");
  EXPECT_EQ(r.header("X-Signature"), nullptr);
  EXPECT_EQ(r.header("X-Device-Id"), nullptr);
}

TEST(Transport, ErrorBodiesBecomeApiErrors) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string text;
  };
  // Error text has the form "api <status> <code>: <message>", with " (request_id=...)" added when
  // the body gives one. A body that is not JSON is trimmed of surrounding whitespace and used as
  // the message. JSON without a code gives UNKNOWN with the whole body as the message, and an
  // empty body gives an empty message.
  const std::vector<Case> cases = {
      {401, R"({"error":{"code":"AUTH_FAILED","message":"bad signature"}})", "AUTH_FAILED",
       "api 401 AUTH_FAILED: bad signature"},
      {401, R"({"error":{"code":"AUTH_FAILED","message":"bad signature","request_id":"r-9"}})",
       "AUTH_FAILED", "api 401 AUTH_FAILED: bad signature (request_id=r-9)"},
      {502, "\n  <html><body>Bad Gateway</body></html>\n", "UNKNOWN",
       "api 502 UNKNOWN: <html><body>Bad Gateway</body></html>"},
      {500, R"({"error":{"message":"no code"}})", "UNKNOWN",
       R"(api 500 UNKNOWN: {"error":{"message":"no code"}})"},
      {404, "", "UNKNOWN", "api 404 UNKNOWN: "},
  };
  TestServer server;
  Client client(server.url());
  // One client and server are reused for every case; respondWith sets the reply to the next
  // request.
  for (const Case& c : cases) {
    server.respondWith(c.status, c.body);
    try {
      client.FetchMasterKeySalt("a@b.c");
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(Transport, ConflictCarriesCurrentThroughWrapping) {
  TestServer server;
  DeviceKey key;
  Client client(server.url(), Uuid::newV4(), key.sk);
  // On a 409 the "current" object in the body is decoded into the error, so the caller can see the
  // server's newer record.
  server.respondWith(409, R"({"error":{"code":"VERSION_CONFLICT","message":"newer version"},)"
                          R"("current":{"file_id":"6f1c1c64-4b2b-4d4e-9a4e-0a3c3e5b8f10",)"
                          R"("checksum":"ff","size_bytes":7,"storage_key":"obj-2",)"
                          R"("updated_at":"2024-05-01T10:00:00Z"}})");
  try {
    // wrapErrors adds "upload a.txt: " in front of the text, but the ApiError stays reachable
    // through find.
    wrapErrors("upload a.txt", [&] { client.RecordFile(RecordFileReq{}); });
    FAIL() << "no error";
  } catch (const Error& e) {
    // find looks through the layers of wrapping and returns null if no ApiError is inside.
    const ApiError* api = e.find<ApiError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status(), 409);
    ASSERT_TRUE(api->current().has_value());
    EXPECT_EQ(api->current()->storageKey, "obj-2");
    EXPECT_EQ(api->current()->sizeBytes, 7);
    EXPECT_EQ(std::string(e.what()), "upload a.txt: api 409 VERSION_CONFLICT: newer version");
  }
}

TEST(Transport, BadSuccessBodiesFailCleanly) {
  TestServer server;
  DeviceKey key;
  Client client(server.url(), Uuid::newV4(), key.sk);

  // An empty 200 body fails with the JSON decoder's own message, with no method or path in front
  // of it.
  server.respondWith(200, "");
  try {
    client.AccountMe();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "unexpected end of JSON input");
  }

  // A field that should be a UUID but does not parse makes the whole call fail instead of leaving
  // a nil id.
  server.respondWith(200, R"({"user":{"id":"not-a-uuid"}})");
  EXPECT_THROW(client.AccountMe(), Error);

  // A flood is cut off instead of being held in memory.
  server.respondWith(200, std::string(kMaxResponseBytes + 1024, ' '));
  try {
    client.AccountMe();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "GET /v1/account/me: response body larger than 16777216 bytes");
  }
  // A reply with no record expected is not decoded at all.
  server.respondWith(204, "");
  // A 204 with an empty body does not fail here, although the same empty body failed above for
  // AccountMe.
  EXPECT_NO_THROW(client.ResetCheckpoint());
}

TEST(Transport, TransportFailuresNameMethodAndPath) {
  DeviceKey key;
  {
    // Nothing is expected to answer at this address; the error still starts with the method and
    // path and is not an ApiError, because no HTTP reply came back.
    Client client("http://127.0.0.1:1/base", Uuid::newV4(), key.sk);
    try {
      client.AccountMe();
      FAIL();
    } catch (const Error& e) {
      // rfind with position 0 only matches at the start, so this checks that the text starts with
      // the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("GET /v1/account/me: ", 0), 0u) << e.what();
      EXPECT_EQ(e.find<ApiError>(), nullptr);
    }
  }
  {
    // A file: URL also fails, with the same method-and-path prefix.
    Client client("file:///etc", Uuid::newV4(), key.sk);
    try {
      client.AccountMe();
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("GET /v1/account/me: ", 0), 0u) << e.what();
    }
  }
}

TEST(Transport, SigningNeedsDeviceAndKey) {
  TestServer server;
  DeviceKey key;
  // A 32-byte secret key is not the libsodium secret-key size that DeviceKey produces, so the
  // constructor rejects it.
  EXPECT_THROW(Client(server.url(), Uuid::newV4(), Bytes(32)), Error);

  // This client has no device and no key, so every endpoint that needs a signature must fail
  // before anything is sent.
  Client noKey(server.url(), Uuid::newV4());
  try {
    noKey.DeviceStatus(Uuid::newV4());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "device status requires a device signature");
  }
  EXPECT_THROW(noKey.AccountMe(), Error);
  // An empty request log shows that both refusals happened before any request reached the server.
  EXPECT_TRUE(server.seen().empty());
}

TEST(Transport, OneClientServesManyThreads) {
  TestServer server;
  DeviceKey key;
  Uuid device = Uuid::newV4();
  // The client is const, so every call the threads make has to be callable on a const client.
  const Client client(server.url(), device, key.sk);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 4 threads each send 20 requests, so the server records 80 signed requests.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        try {
          client.GcStorage(10);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> nonces;
  for (const SeenRequest& r : server.seen()) {
    expectSignedBy(r, device, key.pk, kEmptyBodyHash);
    nonces.insert(*r.header("X-Nonce"));
  }
  // 80 distinct nonces show that no nonce was repeated across threads.
  EXPECT_EQ(nonces.size(), 80u);
}

}  // namespace
}  // namespace murkle::api
