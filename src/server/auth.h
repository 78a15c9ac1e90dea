#pragma once
// Device signatures on API requests. A signed request carries X-Device-Id,
// X-Timestamp (Unix seconds, within the window of the server's clock), X-Nonce (never
// seen before within the window) and X-Signature, the device's Ed25519 signature of
// the canonical string rebuilt from the request exactly as received.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/http_server.h"
#include "server/rows.h"
#include "server/store.h"

namespace murkle::server {

// Which device states may make a request.
enum class Access {
  Active,       // only approved, unrevoked devices
  OwnStatus,    // any device (the status endpoint decides what it may read)
};

// Remembers nonces until their timestamp has left the acceptance window, so a
// captured request cannot be sent again.
class NonceCache {
 public:
  explicit NonceCache(int64_t windowSeconds) : window_(windowSeconds) {}
  // False when the nonce was seen before (and not yet forgotten).
  bool remember(const std::string& deviceId, const std::string& nonce, int64_t timestamp, int64_t now);

 private:
  int64_t window_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> seen_;  // key -> forget-after time
  std::multimap<int64_t, std::string> byExpiry_;
};

class Auth {
 public:
  static constexpr int64_t kWindowSeconds = 300;
  static constexpr int64_t kLastSeenEverySeconds = 60;

  Auth() : nonces_(kWindowSeconds) {}

  // True when the request carries any of the signature headers.
  static bool isSigned(const HttpRequest& req);
  // Verifies the signature inside the request's transaction and returns the device.
  // 401 "AUTH_FAILED" for a missing or bad signature, a stale timestamp or a replayed
  // nonce; 403 "DEVICE_PENDING" / "DEVICE_REVOKED" when the device may not do this.
  DeviceRow verify(Tx& tx, const HttpRequest& req, Access access);
  // Records that the device was seen; writes at most once a minute per device.
  void touch(Store& store, const std::string& deviceId);

 private:
  // True (and noted) when the device's last visit was not written recently.
  bool dueForLastSeen(const std::string& deviceId);
  NonceCache nonces_;
  std::mutex seenMu_;
  std::unordered_map<std::string, int64_t> lastWritten_;
};

// Runs fn(tx, device) for a signed request in a read or write transaction, then
// records the device as seen.
template <class Fn>
HttpReply signedRead(const Services& s, const HttpRequest& req, Access access, Fn&& fn) {
  std::string deviceId;
  HttpReply reply = s.store->read([&](Tx& tx) {
    DeviceRow d = s.auth->verify(tx, req, access);
    deviceId = d.id;
    return fn(tx, d);
  });
  s.auth->touch(*s.store, deviceId);
  return reply;
}

template <class Fn>
HttpReply signedWrite(const Services& s, const HttpRequest& req, Access access, Fn&& fn) {
  std::string deviceId;
  HttpReply reply = s.store->write([&](Tx& tx) {
    DeviceRow d = s.auth->verify(tx, req, access);
    deviceId = d.id;
    return fn(tx, d);
  });
  s.auth->touch(*s.store, deviceId);
  return reply;
}

}  // namespace murkle::server
