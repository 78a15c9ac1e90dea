/*
 * Checks device-signed requests. verify() validates the four signature headers in a fixed order,
 * then looks the device up inside the caller's transaction. It next checks the Ed25519 signature
 * over the canonical request string, and only after that records the nonce in NonceCache, so
 * unsigned or forged requests never occupy it. Last-seen writes are throttled per device in memory
 * by dueForLastSeen. Both verify (in write transactions) and touch (after read transactions)
 * consult it.
 */
#include "server/auth.h"

#include <charconv>

#include "api/client.h"
#include "base/encoding.h"
#include "crypto/primitives.h"
#include "server/validate.h"

namespace murkle::server {

namespace {

[[noreturn]] void refuse(const std::string& message) { fail(401, "AUTH_FAILED", message); }

bool nonceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Entries are keyed by device and nonce, so different devices may reuse a nonce. Each entry is
// kept while now is at most timestamp + window + 1. A request stamped 1000 with the 300 s window
// is remembered through now = 1301, by which time verify already refuses that timestamp.
bool NonceCache::remember(const std::string& deviceId, const std::string& nonce, int64_t timestamp,
                          int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Forget what can no longer be replayed: its timestamp is outside the window now.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    seen_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
  std::string key = deviceId + "/" + nonce;
  int64_t forgetAfter = timestamp + window_ + 1;
  // A duplicate key leaves both maps untouched and reports a replay.
  if (!seen_.emplace(key, forgetAfter).second) return false;
  byExpiry_.emplace(forgetAfter, std::move(key));
  return true;
}

bool Auth::isSigned(const HttpRequest& req) {
  return req.hasHeader(api::kHeaderDeviceId) || req.hasHeader(api::kHeaderSignature) ||
         req.hasHeader(api::kHeaderTimestamp) || req.hasHeader(api::kHeaderNonce);
}

DeviceRow Auth::verify(Tx& tx, const HttpRequest& req, Access access) {
  std::string deviceIdText = req.header(api::kHeaderDeviceId);
  std::string timestamp = req.header(api::kHeaderTimestamp);
  std::string nonce = req.header(api::kHeaderNonce);
  std::string signature = req.header(api::kHeaderSignature);
  if (deviceIdText.empty() || timestamp.empty() || nonce.empty() || signature.empty()) {
    refuse("this request must be signed by a device");
  }

  Uuid deviceId;
  // Only the 36-character text form of the id is accepted.
  if (deviceIdText.size() != 36 || !Uuid::tryParse(deviceIdText, deviceId)) refuse("invalid X-Device-Id");
  int64_t ts = 0;
  auto [p, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  // The whole string must parse and be at most 12 characters. from_chars accepts a leading minus,
  // which the window check then rejects.
  if (ec != std::errc() || p != timestamp.data() + timestamp.size() || timestamp.size() > 12) {
    refuse("invalid X-Timestamp");
  }
  int64_t now = nowUnixSeconds();
  if (ts < now - kWindowSeconds || ts > now + kWindowSeconds) {
    refuse("X-Timestamp is outside the accepted window; check this computer's clock");
  }
  if (nonce.size() < 16 || nonce.size() > 64) refuse("invalid X-Nonce");
  for (char c : nonce) {
    if (!nonceChar(c)) refuse("invalid X-Nonce");
  }
  Bytes sig;
  try {
    sig = decodeBase64Std(signature);
  } catch (const std::exception&) {
    refuse("invalid X-Signature");
  }
  if (sig.size() != crypto::kEd25519SignatureSize) refuse("invalid X-Signature");

  std::optional<DeviceRow> device = findDevice(tx, deviceId.str());
  // The body's SHA-256 is part of the canonical string, so the signature covers method, target,
  // timestamp, nonce and body content.
  std::string canonical = api::canonicalRequestString(req.method, req.target, timestamp, nonce,
                                                      crypto::sha256Hex(asBytes(req.body)));
  // An unknown device and a bad signature get the same answer.
  if (!device || !crypto::ed25519Verify(device->publicKey, asBytes(canonical), sig)) {
    refuse("invalid signature");
  }
  // The nonce is stored only after the signature holds.
  if (!nonces_.remember(device->id, nonce, ts, now)) refuse("replayed request (nonce already used)");

  // In a write transaction the visit is recorded right away, so that what the
  // request reports (for example the account overview) already includes it.
  if (tx.writable() && dueForLastSeen(device->id)) {
    tx.exec("UPDATE devices SET last_seen_at = ?1 WHERE id = ?2", nowUnixNanos(), device->id);
  }

  if (access == Access::Active) {
    if (device->status == "revoked") fail(403, "DEVICE_REVOKED", "this device has been revoked");
    if (device->status != "active") fail(403, "DEVICE_PENDING", "this device is waiting for approval");
  }
  return *device;
}

bool Auth::dueForLastSeen(const std::string& deviceId) {
  int64_t now = nowUnixNanos();
  std::lock_guard<std::mutex> lock(seenMu_);
  auto it = lastWritten_.find(deviceId);
  // A second call for the same device within 60 s (compared in nanoseconds) returns false.
  // Otherwise the time is noted here, before the caller writes.
  if (it != lastWritten_.end() && now - it->second < kLastSeenEverySeconds * 1'000'000'000LL) return false;
  lastWritten_[deviceId] = now;
  return true;
}

void Auth::touch(Store& store, const std::string& deviceId) {
  // An empty id is ignored. A device that verify already wrote within the minute is skipped too,
  // because dueForLastSeen noted it then.
  if (deviceId.empty() || !dueForLastSeen(deviceId)) return;
  store.write([&](Tx& tx) {
    tx.exec("UPDATE devices SET last_seen_at = ?1 WHERE id = ?2", nowUnixNanos(), deviceId);
  });
}

}  // namespace murkle::server
