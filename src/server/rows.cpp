/*
 * Reads user, space and device rows by key inside an open transaction and holds the account checks
 * that the handlers share. Each finder returns nullopt when no row matches, so the caller decides
 * what a missing row means. The field decoders turn malformed input into 400 replies before any
 * lookup. checkAuthSecret and checkTotp then refuse with 401, and setSpaceKey writes a decoded
 * KeyTriple back. Server keys from Services feed the salt HMAC and the authenticator-secret seal.
 */
#include "server/rows.h"

#include "base/encoding.h"
#include "base/time.h"
#include "crypto/envelope.h"
#include "crypto/primitives.h"
#include "server/http_server.h"
#include "server/totp.h"
#include "server/validate.h"

namespace murkle::server {

namespace {

// Column indexes follow kUserCols. Adding or reordering a column there means changing these
// indexes too. A NULL totp_secret leaves totpSealed empty, which checkTotp reads as "two-factor
// off".
UserRow readUser(Statement& st) {
  UserRow u;
  u.id = st.text(0);
  u.email = st.text(1);
  u.passwordHash = st.text(2);
  u.plan = st.text(3);
  u.status = st.text(4);
  u.createdAt = st.i64(5);
  u.accountSpaceId = st.text(6);
  if (!st.isNull(7)) u.totpSealed = st.blob(7);
  return u;
}

constexpr const char* kUserCols =
    "id, email, password_hash, plan, status, created_at, account_space_id, totp_secret";

}  // namespace

// The email is matched exactly as stored, with no case folding here. Callers must pass it already
// in the stored form.
std::optional<UserRow> findUserByEmail(Tx& tx, std::string_view email) {
  auto st = tx.query(std::string("SELECT ") + kUserCols + " FROM users WHERE email = ?1");
  st.bindAll(email);
  if (!st.next()) return std::nullopt;
  return readUser(st);
}

std::optional<UserRow> findUserById(Tx& tx, std::string_view id) {
  auto st = tx.query(std::string("SELECT ") + kUserCols + " FROM users WHERE id = ?1");
  st.bindAll(id);
  if (!st.next()) return std::nullopt;
  return readUser(st);
}

std::optional<SpaceRow> findSpace(Tx& tx, std::string_view id) {
  auto st = tx.query(
      "SELECT id, user_id, kind, wrapped_master_key, master_key_salt, auth_verifier FROM spaces "
      "WHERE id = ?1");
  st.bindAll(id);
  if (!st.next()) return std::nullopt;
  SpaceRow s;
  s.id = st.text(0);
  s.userId = st.text(1);
  s.kind = st.text(2);
  // Salt and verifier are read only when the wrapped key is non-NULL. A space without a key keeps
  // all three empty, and hasKey() is false.
  if (!st.isNull(3)) {
    s.wrappedMasterKey = st.blob(3);
    s.masterKeySalt = st.blob(4);
    s.authVerifier = st.blob(5);
  }
  return s;
}

std::optional<DeviceRow> findDevice(Tx& tx, std::string_view id) {
  auto st = tx.query(
      "SELECT id, user_id, space_id, name, mode, status, public_key, wrap_public_key, "
      "sealed_master_key, created_at, last_seen_at FROM devices WHERE id = ?1");
  st.bindAll(id);
  if (!st.next()) return std::nullopt;
  DeviceRow d;
  d.id = st.text(0);
  d.userId = st.text(1);
  d.spaceId = st.text(2);
  d.name = st.text(3);
  d.mode = st.text(4);
  d.status = st.text(5);
  d.publicKey = st.blob(6);
  d.wrapPublicKey = st.text(7);
  d.sealedMasterKey = st.text(8);
  d.createdAt = st.i64(9);
  d.lastSeenAt = st.optI64(10);
  return d;
}

// A missing secret is a 401 rather than a 400, so an empty field looks like a wrong password. The
// decoded length must be within 16 to 64 bytes.
Bytes authSecretField(std::string_view authSecretB64) {
  if (authSecretB64.empty()) fail(401, "AUTH_FAILED", "auth_secret is required");
  return b64FieldRange("auth_secret", authSecretB64, 16, 64);
}

void checkAuthSecret(const SpaceRow& space, const Bytes& authSecret) {
  Bytes digest = crypto::sha256(authSecret);
  // Compared even when there is no key, so both refusals take the same path.
  bool ok = crypto::constantTimeEqual(digest, space.authVerifier) && space.hasKey();
  if (!ok) fail(401, "AUTH_FAILED", "wrong password or no master key set up for this account");
}

void checkTotp(const Services& s, const UserRow& user, std::string_view code) {
  // With no sealed secret the code is ignored entirely, even if the request sends one.
  if (user.totpSealed.empty()) return;
  if (code.empty()) fail(401, "TOTP_REQUIRED", "this account requires an authenticator code");
  Bytes secret = openTotpSecret(s, user.totpSealed);
  bool ok = totpVerify(secret, code, nowUnixSeconds());
  // The opened secret is zeroed before the possible failure on the next line, so it is not left in
  // memory on either outcome.
  secureZero(secret);
  if (!ok) fail(401, "TOTP_REQUIRED", "the authenticator code is not valid");
}

// HMAC under the server's fake-salt key over purpose, a NUL byte and the email, truncated to 16
// bytes. The NUL keeps ("ab","c") and ("a","bc") apart. The same inputs always give the same salt,
// so repeated lookups of an unknown email answer consistently.
Bytes stableFakeSalt(const Services& s, std::string_view purpose, std::string_view email) {
  std::string msg = std::string(purpose) + '\0' + std::string(email);
  Bytes mac = crypto::hmacSha256(s.keys.fakeSalt, asBytes(msg));
  mac.resize(16);
  return mac;
}

Bytes sealTotpSecret(const Services& s, ByteView secret) { return crypto::aeadEncrypt(secret, s.keys.totpSeal); }

Bytes openTotpSecret(const Services& s, ByteView sealed) { return crypto::aeadDecrypt(sealed, s.keys.totpSeal); }

// 32 random bytes become 43 URL-safe base64 characters.
std::string newToken() { return base64URLNoPad(crypto::randomBytes(32)); }

Bytes tokenHash(std::string_view token) { return crypto::sha256(asBytes(token)); }

std::string timeText(int64_t unixNanos) { return Time::fromUnixNanos(unixNanos).utc().rfc3339Nano(); }

Bytes wrappedKeyField(std::string_view field, std::string_view value) {
  // The decoded envelope must be 44 to 92 bytes long.
  return b64FieldRange(field, value, 28 + 16, 28 + 64);
}

KeyTriple keyTripleFields(std::string_view wrapped, std::string_view salt, std::string_view verifier) {
  // The salt and verifier are decoded with fixed lengths of 16 and 32.
  return KeyTriple{wrappedKeyField("wrapped_master_key", wrapped), b64Field("master_key_salt", salt, 16),
                   b64Field("auth_verifier", verifier, 32)};
}

// No row check: an unknown spaceId updates nothing and raises no error.
void setSpaceKey(Tx& tx, const std::string& spaceId, const KeyTriple& k) {
  tx.exec(
      "UPDATE spaces SET wrapped_master_key = ?1, master_key_salt = ?2, auth_verifier = ?3 WHERE id = ?4",
      k.wrapped, k.salt, k.verifier, spaceId);
}

}  // namespace murkle::server
