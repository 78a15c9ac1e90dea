// Devices: enrollment by password (coordinated or independent) or by a one-time
// token from a trusted device, approval, revocation, status, enrollment tokens.

#include <algorithm>

#include "api/records.h"
#include "base/encoding.h"
#include "base/uuid.h"
#include "server/auth.h"
#include "server/routes.h"
#include "server/validate.h"

namespace murkle::server {

namespace {

// Enrollment tokens stay valid for 15 minutes.
constexpr int64_t kEnrollTokenSeconds = 900;
constexpr size_t kMaxDeviceName = 256;
constexpr const char* kModeCoordinated = "coordinated";
constexpr const char* kModeIndependent = "independent";

// Whitespace is dropped and ASCII letters are lowercased, so " Independent " is accepted. An empty
// mode means coordinated, and any other value raises invalidField.
std::string normalizeMode(std::string_view mode) {
  std::string m;
  for (char c : mode) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    m += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (m.empty()) return kModeCoordinated;
  if (m != kModeCoordinated && m != kModeIndependent) {
    invalidField("mode", "want \"coordinated\" or \"independent\"");
  }
  return m;
}

// A device that holds the account master key (not one with a space of its own).
void requireCoordinated(Tx& tx, const DeviceRow& device) {
  auto user = findUserById(tx, device.userId);
  // A device counts as coordinated when its space is the user's account space; independent devices
  // have a space of their own and fail here.
  if (device.spaceId != user->accountSpaceId) {
    fail(403, "NOT_COORDINATED", "only a device that shares the account key can do this");
  }
}

std::string insertDevice(Tx& tx, const UserRow& user, const std::string& spaceId, const std::string& name,
                         const std::string& mode, const std::string& status, const Bytes& publicKey,
                         const std::string& wrapPublicKey) {
  std::string id = Uuid::newV4().str();
  tx.exec(
      "INSERT INTO devices(id, user_id, space_id, name, mode, status, public_key, wrap_public_key, created_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, user.id, spaceId, name, mode, status, publicKey, wrapPublicKey, nowUnixNanos());
  return id;
}

// Has two paths. With an enrollment token, the device joins the account space as pending and needs
// approveDevice. Otherwise e-mail, auth secret and TOTP code are checked, and the device is active
// at once, in a new independent space when that mode is asked for.
HttpReply enroll(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::EnrollReq>(req);
  std::string name = textField("device_name", body.deviceName, kMaxDeviceName);
  Bytes publicKey = b64Field("public_key", body.publicKey, 32);
  // wrap_public_key is optional on the password path, but when present it must decode to 32 bytes.
  if (!body.wrapPublicKey.empty()) b64Field("wrap_public_key", body.wrapPublicKey, 32);

  if (!body.enrollmentToken.empty()) {
    // Joining through a trusted device: the new device waits for approval.
    if (body.wrapPublicKey.empty()) invalidField("wrap_public_key", "required with an enrollment token");
    return s.store->write([&](Tx& tx) {
      // Tokens are stored only as hashes. Only unexpired 'enroll' tokens match, with expiry
      // compared in nanoseconds.
      auto st = tx.query("SELECT user_id FROM tokens WHERE hash = ?1 AND kind = 'enroll' AND expires_at >= ?2");
      st.bindAll(tokenHash(body.enrollmentToken), nowUnixNanos());
      if (!st.next()) fail(401, "AUTH_FAILED", "invalid or expired enrollment token");
      auto user = findUserById(tx, st.text(0));
      // The token is deleted in the same transaction that adds the device, so it admits one
      // device.
      tx.exec("DELETE FROM tokens WHERE hash = ?1", tokenHash(body.enrollmentToken));
      std::string id =
          insertDevice(tx, *user, user->accountSpaceId, name, kModeCoordinated, "pending", publicKey, body.wrapPublicKey);
      return HttpReply::json(api::toJson(
          api::EnrollResp{Uuid::parse(id), "pending", kModeCoordinated, Uuid::parse(user->accountSpaceId)}));
    });
  }

  std::string email = emailField(body.email);
  std::string mode = normalizeMode(body.mode);
  Bytes secret = authSecretField(body.authSecret);
  return s.store->write([&](Tx& tx) {
    auto user = findUserByEmail(tx, email);
    // The same message covers an unknown e-mail, so this reply does not reveal whether the account
    // exists.
    if (!user) fail(401, "AUTH_FAILED", "wrong password or no master key set up for this account");
    checkAuthSecret(*findSpace(tx, user->accountSpaceId), secret);
    checkTotp(s, *user, body.totpCode);
    std::string spaceId = user->accountSpaceId;
    // Independent mode creates a new space owned by the user and binds the device to it instead of
    // the account space.
    if (mode == kModeIndependent) {
      spaceId = Uuid::newV4().str();
      tx.exec("INSERT INTO spaces(id, user_id, kind, created_at) VALUES(?1, ?2, ?3, ?4)", spaceId, user->id,
              kSpaceIndependent, nowUnixNanos());
    }
    std::string id = insertDevice(tx, *user, spaceId, name, mode, "active", publicKey, body.wrapPublicKey);
    return HttpReply::json(api::toJson(api::EnrollResp{Uuid::parse(id), "active", mode, Uuid::parse(spaceId)}));
  });
}

HttpReply deviceStatus(Services& s, const HttpRequest& req) {
  // The target id comes from the query parameter and is validated before any signature check.
  std::string target = uuidField("device_id", req.param("device_id")).str();
  // OwnStatus lets pending and revoked devices pass verify. The status rules below apply only when
  // the caller reads a device other than itself.
  return signedRead(s, req, Access::OwnStatus, [&](Tx& tx, const DeviceRow& caller) {
    std::optional<DeviceRow> d;
    if (target == caller.id) {
      // Any device may read its own status, a revoked one included, so that a
      // waiting or removed device can learn what happened to it.
      d = caller;
    } else {
      if (caller.status == "revoked") fail(403, "DEVICE_REVOKED", "this device has been revoked");
      if (caller.status != "active") fail(403, "DEVICE_PENDING", "this device is waiting for approval");
      d = findDevice(tx, target);
      // A device on another account gets the same 404 as a missing one.
      if (!d || d->userId != caller.userId) fail(404, "DEVICE_NOT_FOUND", "no such device on this account");
    }
    return HttpReply::json(
        api::toJson(api::DeviceStatusResp{Uuid::parse(d->id), d->status, d->wrapPublicKey, d->sealedMasterKey}));
  });
}

HttpReply issueEnrollmentToken(Services& s, const HttpRequest& req) {
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    requireCoordinated(tx, device);
    int64_t now = nowUnixNanos();
    // Expired tokens of every user are purged each time a token is issued.
    tx.exec("DELETE FROM tokens WHERE expires_at < ?1", now);
    std::string token = newToken();
    tx.exec("INSERT INTO tokens(hash, kind, user_id, expires_at) VALUES(?1, 'enroll', ?2, ?3)", tokenHash(token),
            device.userId, now + kEnrollTokenSeconds * 1'000'000'000LL);
    return HttpReply::json(api::toJson(api::EnrollmentTokenResp{token, kEnrollTokenSeconds}));
  });
}

DeviceRow accountDevice(Tx& tx, const DeviceRow& caller, const std::string& idText) {
  std::string id = uuidField("device id", idText).str();
  auto d = findDevice(tx, id);
  if (!d || d->userId != caller.userId) fail(404, "DEVICE_NOT_FOUND", "no such device on this account");
  return *d;
}

HttpReply approveDevice(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::ApproveDeviceReq>(req);
  // A sealed box: ephemeral public key (32), tag (16), then the sealed key.
  b64FieldRange("wrapped_master_key", body.wrappedMasterKey, 48 + 1, 48 + 64);
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& caller) {
    requireCoordinated(tx, caller);
    DeviceRow target = accountDevice(tx, caller, req.matches.at(0));
    // Only a pending device can be approved. Approving an active or revoked one answers 409.
    if (target.status != "pending") {
      fail(409, "DEVICE_NOT_PENDING", fmt::format("device is {}, not pending", target.status));
    }
    // The master key is stored only when it was sealed for the wrap key this pending device
    // enrolled with.
    if (body.wrapPublicKey != target.wrapPublicKey) {
      fail(409, "WRAP_KEY_MISMATCH", "wrap_public_key is not the one the pending device enrolled with");
    }
    // Activation and the sealed key are written together, and the device then reads both back
    // through the status endpoint.
    tx.exec("UPDATE devices SET status = 'active', sealed_master_key = ?1 WHERE id = ?2", body.wrappedMasterKey,
            target.id);
    return HttpReply::noContent();
  });
}

HttpReply revokeDevice(Services& s, const HttpRequest& req) {
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& caller) {
    // There is no coordinated check here. Any active device on the account may revoke any of its
    // devices, itself included, and revoking again just rewrites the same status.
    DeviceRow target = accountDevice(tx, caller, req.matches.at(0));
    tx.exec("UPDATE devices SET status = 'revoked' WHERE id = ?1", target.id);
    return HttpReply::noContent();
  });
}

}  // namespace

void addDeviceRoutes(HttpServer& http, Services& s) {
  // Routes capture s by reference. The two routes with an id in the path read it from the regex
  // group as req.matches.at(0).
  http.route("POST", "/v1/devices/enroll", [&s](const HttpRequest& r) { return enroll(s, r); });
  http.route("GET", "/v1/devices/status", [&s](const HttpRequest& r) { return deviceStatus(s, r); });
  http.route("POST", "/v1/devices/enrollment-token", [&s](const HttpRequest& r) { return issueEnrollmentToken(s, r); });
  http.route("POST", "/v1/devices/([^/]+)/approve", [&s](const HttpRequest& r) { return approveDevice(s, r); });
  http.route("DELETE", "/v1/devices/([^/]+)", [&s](const HttpRequest& r) { return revokeDevice(s, r); });
}

}  // namespace murkle::server
