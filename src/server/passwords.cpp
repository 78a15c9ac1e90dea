// Password change and the keys of independent spaces. An independent space keeps
// its own master key wrapped under the account password; before the password can
// change, each such space must have a re-wrap staged under the new password, which
// the change then applies together with the account's own re-wrap.

#include <map>

#include "api/records.h"
#include "base/encoding.h"
#include "crypto/primitives.h"
#include "server/auth.h"
#include "server/routes.h"
#include "server/validate.h"

namespace murkle::server {

namespace {

// The binding value travels as unpadded standard base64 of 32 bytes.
std::string bindField(std::string_view value) {
  // Both a decode failure and a wrong length end in the same 400 message. The value passes only
  // when it decodes to exactly 32 bytes, which is 43 unpadded characters.
  Bytes b;
  try {
    b = decodeBase64StdNoPad(value);
  } catch (const std::exception&) {
    invalidField("password_bind", "want unpadded standard base64 of 32 bytes");
  }
  if (b.size() != 32) invalidField("password_bind", "want unpadded standard base64 of 32 bytes");
  // Returns the original text, not the decoded bytes. Staged rewraps store and compare this text
  // form.
  return std::string(value);
}

// Independent spaces whose key must follow the account password: those with a key
// and at least one device that has not been revoked.
std::vector<std::string> spacesNeedingRewrap(Tx& tx, const std::string& userId) {
  // Spaces without a key, or whose devices are all revoked, need no re-wrap and are left out.
  // ORDER BY gives a stable order for the check loop.
  auto st = tx.query(
      "SELECT s.id FROM spaces s WHERE s.user_id = ?1 AND s.kind = 'independent' "
      "AND s.wrapped_master_key IS NOT NULL "
      "AND EXISTS (SELECT 1 FROM devices d WHERE d.space_id = s.id AND d.status != 'revoked') ORDER BY s.id");
  st.bindAll(userId);
  std::vector<std::string> out;
  while (st.next()) out.push_back(st.text(0));
  return out;
}

// All request fields are validated before the transaction opens. Inside it, the current password
// is proved against the account space's verifier, every needing space gets a new wrap, and then
// all keys change together. A refusal at any step leaves every key as it was.
HttpReply changePassword(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::ChangePasswordReq>(req);
  std::string email = emailField(body.email);
  KeyTriple key = keyTripleFields(body.wrappedMasterKey, body.masterKeySalt, body.authVerifier);
  // The hash is only validated here. It is stored as sent, and only when non-empty.
  if (!body.passwordHash.empty()) parseLoginHash("password_hash", body.passwordHash);
  // With no bind, no staged rewrap can match, so every space needing a re-wrap must then appear in
  // spaceWraps.
  std::string bind = body.passwordBind.empty() ? std::string() : bindField(body.passwordBind);
  Bytes secret = authSecretField(body.authSecret);
  // Keyed by space id, so a repeated id keeps the last wrap given.
  std::map<std::string, KeyTriple> given;
  for (const auto& w : body.spaceWraps) {
    std::string id = uuidField("space_id", w.spaceId).str();
    given[id] = keyTripleFields(w.wrappedMasterKey, w.masterKeySalt, w.authVerifier);
  }

  s.store->write([&](Tx& tx) {
    auto user = findUserByEmail(tx, email);
    // An unknown email gets the same status and message as a wrong secret.
    if (!user) fail(401, "AUTH_FAILED", "wrong password or no master key set up for this account");
    checkAuthSecret(*findSpace(tx, user->accountSpaceId), secret);
    checkTotp(s, *user, body.totpCode);

    // A single foreign or non-independent id rejects the whole request with 400. Given spaces that
    // need no re-wrap are still accepted and written.
    for (const auto& [id, k] : given) {
      auto space = findSpace(tx, id);
      if (!space || space->userId != user->id || space->kind != kSpaceIndependent) {
        invalidField("space_id", "not an independent space of this account");
      }
    }
    // Wraps sent in the request take precedence. Staged rewraps only fill the spaces still missing
    // one.
    std::map<std::string, KeyTriple> updates = given;
    size_t missing = 0;
    for (const std::string& id : spacesNeedingRewrap(tx, user->id)) {
      if (updates.count(id)) continue;
      auto st = tx.query(
          "SELECT password_bind, wrapped_master_key, master_key_salt, auth_verifier FROM space_rewraps "
          "WHERE space_id = ?1");
      st.bindAll(id);
      // A staged row counts only if its bind equals this request's bind, compared in constant
      // time. For example, with two spaces needing a re-wrap, one in the request and the other
      // staged under a different bind, missing is 1 and the change is refused with 409.
      if (st.next() && !bind.empty() && crypto::constantTimeEqual(asBytes(st.text(0)), asBytes(bind))) {
        updates[id] = KeyTriple{st.blob(1), st.blob(2), st.blob(3)};
      } else {
        ++missing;
      }
    }
    // This refusal comes before any write, so no key has changed yet.
    if (missing > 0) {
      fail(409, "SPACE_WRAPS_INCOMPLETE",
           fmt::format("{} independent device space(s) have no re-wrap staged for the new password", missing));
    }

    setSpaceKey(tx, user->accountSpaceId, key);
    for (const auto& [id, k] : updates) setSpaceKey(tx, id, k);
    if (!body.passwordHash.empty()) {
      tx.exec("UPDATE users SET password_hash = ?1 WHERE id = ?2", body.passwordHash, user->id);
    }
    // Clears every staged rewrap of the user, including ones that did not match. A stale stage can
    // therefore never be applied by a later change.
    tx.exec("DELETE FROM space_rewraps WHERE space_id IN (SELECT id FROM spaces WHERE user_id = ?1)", user->id);
  });
  return HttpReply::noContent();
}

// Answers 403 when the device's space is missing or is an account space.
SpaceRow requireIndependentSpace(Tx& tx, const DeviceRow& device) {
  auto space = findSpace(tx, device.spaceId);
  if (!space || space->kind != kSpaceIndependent) {
    fail(403, "NOT_INDEPENDENT", "only a device enrolled in independent mode has a space key of its own");
  }
  return *space;
}

HttpReply setSpaceMasterKey(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::SetSpaceMasterKeyReq>(req);
  KeyTriple key = keyTripleFields(body.wrappedMasterKey, body.masterKeySalt, body.authVerifier);
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    SpaceRow space = requireIndependentSpace(tx, device);
    // Only the first key can be set here. Once set, a key changes only through the password change
    // above.
    if (space.hasKey()) fail(409, "MASTER_KEY_EXISTS", "this space already has a master key");
    setSpaceKey(tx, space.id, key);
    return HttpReply::noContent();
  });
}

// Stages, or replaces, the one pending re-wrap of the calling device's space. This requires a
// signed request from an active device, the account email, the current auth secret and the
// authenticator code. Unlike the change request, a non-empty bind is mandatory, because a stage
// without one could never match.
HttpReply stageSpaceRewrap(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::StageSpaceRewrapReq>(req);
  std::string email = emailField(body.email);
  KeyTriple key = keyTripleFields(body.wrappedMasterKey, body.masterKeySalt, body.authVerifier);
  if (!body.passwordHash.empty()) parseLoginHash("password_hash", body.passwordHash);
  if (body.passwordBind.empty()) invalidField("password_bind", "must not be empty");
  std::string bind = bindField(body.passwordBind);
  Bytes secret = authSecretField(body.authSecret);
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    SpaceRow space = requireIndependentSpace(tx, device);
    auto user = findUserById(tx, device.userId);
    if (user->email != email) fail(401, "AUTH_FAILED", "wrong e-mail for this device");
    checkAuthSecret(*findSpace(tx, user->accountSpaceId), secret);
    checkTotp(s, *user, body.totpCode);
    // The upsert keeps at most one staged row per space, and the latest stage wins. staged_at is
    // in Unix nanoseconds.
    tx.exec(
        "INSERT INTO space_rewraps(space_id, password_bind, wrapped_master_key, master_key_salt, auth_verifier, "
        "staged_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(space_id) DO UPDATE SET "
        "password_bind = excluded.password_bind, wrapped_master_key = excluded.wrapped_master_key, "
        "master_key_salt = excluded.master_key_salt, auth_verifier = excluded.auth_verifier, "
        "staged_at = excluded.staged_at",
        space.id, bind, key.wrapped, key.salt, key.verifier, nowUnixNanos());
    return HttpReply::noContent();
  });
}

}  // namespace

void addPasswordRoutes(HttpServer& http, Services& s) {
  http.route("POST", "/v1/auth/password/change", [&s](const HttpRequest& r) { return changePassword(s, r); });
  http.route("POST", "/v1/sync/space/master-key", [&s](const HttpRequest& r) { return setSpaceMasterKey(s, r); });
  http.route("POST", "/v1/sync/space/password-rewrap",
             [&s](const HttpRequest& r) { return stageSpaceRewrap(s, r); });
}

}  // namespace murkle::server
