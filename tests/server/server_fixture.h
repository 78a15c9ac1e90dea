#pragma once
// A real murkle server on a loopback port for the API-level tests, and helpers that
// set up accounts and devices through the project's own API client. Password-derived
// values are made by hand (random auth keys, a login hash string of random bytes):
// the server only compares them, so the tests need no Argon2 runs.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>

#include "api/api_error.h"
#include "api/client.h"
#include "base/encoding.h"
#include "base/files.h"
#include "crypto/keystore.h"
#include "crypto/primitives.h"
#include "server/api_server.h"

namespace murkle::server::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/murkle-server-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class RunningServer {
 public:
  // Without fsync and with no grace period for gc; other settings as given.
  explicit RunningServer(const std::string& dataDir, ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.dataDir = dataDir;
    opts.fsync = false;
    opts.gcGrace = std::chrono::seconds(0);
    server_ = std::make_unique<ApiServer>(opts);
    server_->bind();
    // Connections wait in the listen queue until the loop runs: nothing to wait for.
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  std::string url() const { return server_->baseUrl(); }

 private:
  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
};

// The API error of a call, or a test failure when the call succeeded or failed
// otherwise.
template <class Fn>
api::ApiError apiErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    if (auto* a = e.find<api::ApiError>()) return *a;
    ADD_FAILURE() << "not an API error: " << e.what();
    return api::ApiError(0, "", "");
  }
  ADD_FAILURE() << "call succeeded, an API error was expected";
  return api::ApiError(0, "", "");
}

inline std::string b64(ByteView b) { return base64Std(b); }
inline std::string randomB64(size_t n) { return base64Std(crypto::randomBytes(n)); }
inline std::string randomHex64() { return hexLower(crypto::randomBytes(32)); }

// What a user knows about one password, as the client would derive it.
struct Password {
  Bytes loginSalt = crypto::randomBytes(16);
  Bytes loginHash = crypto::randomBytes(32);  // the login proof under loginSalt
  Bytes authKey = crypto::randomBytes(32);    // auth_secret under the master-key salt
  Bytes masterKeySalt = crypto::randomBytes(16);
  std::string bind = base64StdNoPad(crypto::randomBytes(32));

  std::string loginHashString() const {
    return "$argon2id$v=19$m=65536,t=3,p=2$" + base64StdNoPad(loginSalt) + "$" + base64StdNoPad(loginHash);
  }
  std::string authSecret() const { return b64(authKey); }
  std::string verifier() const { return b64(crypto::sha256(authKey)); }
  std::string wrapped() const { return randomB64(60); }
};

struct Device {
  api::EnrollResp enrolled;
  api::Client client;
};

class Account {
 public:
  Account(std::string url, std::string email) : url_(std::move(url)), email_(std::move(email)), anon_(url_) {}

  const std::string& email() const { return email_; }
  const api::Client& anon() const { return anon_; }
  Password& password() { return password_; }

  // Registers the account and sets up its master key under the current password.
  Account& create() {
    anon_.Register(email_, password_.loginHashString());
    std::string token = anon_.AuthorizeMasterKeySetup(email_, b64(password_.loginHash));
    anon_.SetMasterKey(api::SetMasterKeyReq{email_, password_.wrapped(), b64(password_.masterKeySalt),
                                            password_.verifier(), token});
    return *this;
  }

  Device enroll(const std::string& mode = "coordinated", const std::string& totp = "") {
    auto keys = crypto::generateDeviceKey();
    api::EnrollResp r =
        anon_.Enroll(email_, "device-" + mode, b64(keys.publicKey), password_.authSecret(), mode, totp);
    return Device{r, api::Client(url_, r.deviceId, keys.privateKey)};
  }

  // Presigns, uploads and records one version of a file at the path hash.
  static api::RecordFileResp put(const api::Client& c, const std::string& pathHash, const std::string& checksum,
                                 const std::string& base = "", std::string_view content = "ciphertext") {
    auto up = c.PresignUpload(Uuid::newV4().str() + ".enc");
    c.putToPresigned(up.uploadUrl, asBytes(content));
    return c.RecordFile(api::RecordFileReq{randomB64(40), pathHash, checksum, randomHex64(),
                                           static_cast<int64_t>(content.size()), up.storageKey, base, false});
  }

 private:
  std::string url_;
  std::string email_;
  api::Client anon_;
  Password password_;
};

}  // namespace murkle::server::testing
