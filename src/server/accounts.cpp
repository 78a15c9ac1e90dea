// Accounts: registration, login parameters, the account master key, recovery codes,
// recovery and the account overview.

#include <set>

#include "api/records.h"
#include "base/encoding.h"
#include "base/uuid.h"
#include "crypto/primitives.h"
#include "server/auth.h"
#include "server/routes.h"
#include "server/validate.h"

namespace murkle::server {

namespace {

// Setup tokens live this many seconds; the value is scaled to nanoseconds when stored and sent to
// the client as is.
constexpr int64_t kSetupTokenSeconds = 300;
// These are the KDF parameters reported for unknown e-mails; a known account's stored hash
// overrides them.
constexpr uint32_t kDefaultMemoryKib = 65536;
constexpr uint32_t kDefaultIterations = 3;
constexpr uint8_t kDefaultParallelism = 2;
// This is the upper bound on recovery codes per request.
constexpr size_t kMaxRecoveryCodes = 100;

struct CodeEntry {
  Bytes hash, wrapped;
};

// Each hash must decode to 32 bytes, and a set of those bytes rejects repeats. Upload passes 1 as
// minCount; recovery completion passes 0, so an empty list is allowed there.
std::vector<CodeEntry> codeEntries(const std::vector<api::RecoveryCodeWire>& codes, size_t minCount) {
  if (codes.size() < minCount || codes.size() > kMaxRecoveryCodes) {
    invalidField("codes", fmt::format("want {} to {} recovery codes", minCount, kMaxRecoveryCodes));
  }
  std::vector<CodeEntry> out;
  std::set<Bytes> seen;
  for (const auto& c : codes) {
    CodeEntry e{b64Field("code_hash", c.codeHash, 32), wrappedKeyField("wrapped_master_key", c.wrappedMasterKey)};
    if (!seen.insert(e.hash).second) invalidField("code_hash", "recovery codes must differ");
    out.push_back(std::move(e));
  }
  return out;
}

// All codes of the user are deleted first, so the new list replaces them entirely, within the
// caller's transaction.
void replaceCodes(Tx& tx, const std::string& userId, const std::vector<CodeEntry>& codes) {
  tx.exec("DELETE FROM recovery_codes WHERE user_id = ?1", userId);
  for (const auto& c : codes) {
    tx.exec("INSERT INTO recovery_codes(user_id, code_hash, wrapped_master_key) VALUES(?1, ?2, ?3)", userId,
            c.hash, c.wrapped);
  }
}

// A missing account gives the same 401 text as a wrong secret, so callers cannot tell which it
// was.
UserRow requireUser(Tx& tx, const std::string& email) {
  auto u = findUserByEmail(tx, email);
  if (!u) fail(401, "AUTH_FAILED", "wrong password or no master key set up for this account");
  return *u;
}

// The e-mail and password hash are validated before the write opens. The user row and its account
// space refer to each other and share the same creation time.
HttpReply registerAccount(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::RegisterReq>(req);
  std::string email = emailField(body.email);
  parseLoginHash("password_hash", body.passwordHash);
  return s.store->write([&](Tx& tx) {
    if (findUserByEmail(tx, email)) fail(409, "EMAIL_EXISTS", "an account with this e-mail already exists");
    std::string userId = Uuid::newV4().str();
    std::string spaceId = Uuid::newV4().str();
    int64_t now = nowUnixNanos();
    tx.exec(
        "INSERT INTO users(id, email, password_hash, plan, status, created_at, account_space_id) "
        "VALUES(?1, ?2, ?3, 'free', 'active', ?4, ?5)",
        userId, email, body.passwordHash, now, spaceId);
    tx.exec("INSERT INTO spaces(id, user_id, kind, created_at) VALUES(?1, ?2, ?3, ?4)", spaceId, userId,
            kSpaceAccount, now);
    api::RegisterResp resp{Uuid::parse(userId), email, "free", Time::fromUnixNanos(now)};
    return HttpReply::json(api::toJson(resp), 201);
  });
}

HttpReply loginKdf(Services& s, const HttpRequest& req) {
  std::string email = emailField(req.param("email"));
  api::LoginKDFResp resp{"argon2id", kDefaultMemoryKib, kDefaultIterations, kDefaultParallelism, {}};
  std::optional<UserRow> user = s.store->read([&](Tx& tx) { return findUserByEmail(tx, email); });
  if (user) {
    // The parameters and salt come from the stored hash, so the client can derive the same hash
    // again.
    LoginHash h = parseLoginHash("password_hash", user->passwordHash);
    resp.memoryKib = h.memoryKib;
    resp.iterations = h.iterations;
    resp.parallelism = h.parallelism;
    // An unknown e-mail gets a stable fake salt instead, so repeated requests for it return the
    // same answer.
    resp.salt = base64Std(h.salt);
  } else {
    // Unknown e-mails get parameters that look like a real account's.
    resp.salt = base64Std(stableFakeSalt(s, "login-salt", email));
  }
  return HttpReply::json(api::toJson(resp));
}

// The submitted proof is compared with the hash part of the stored login hash. On a match, a
// single setup token is issued whose hash alone is stored.
HttpReply authorizeSetup(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::AuthorizeSetupReq>(req);
  std::string email = emailField(body.email);
  Bytes proof = b64Field("auth_hash", body.authHash, 32);
  return s.store->write([&](Tx& tx) {
    auto user = findUserByEmail(tx, email);
    bool ok = false;
    if (user) {
      LoginHash h = parseLoginHash("password_hash", user->passwordHash);
      // The comparison runs in constant time, so timing does not reveal how much of the proof
      // matched.
      ok = crypto::constantTimeEqual(proof, h.hash);
    }
    // ok can be true only when user was found, so the dereference at the insert below is always on
    // a real row.
    if (!ok) fail(401, "AUTH_FAILED", "wrong password");
    int64_t now = nowUnixNanos();
    // Expired tokens of every user are purged here before the new one is added.
    tx.exec("DELETE FROM tokens WHERE expires_at < ?1", now);
    std::string token = newToken();
    tx.exec("INSERT INTO tokens(hash, kind, user_id, expires_at) VALUES(?1, 'setup', ?2, ?3)", tokenHash(token),
            user->id, now + kSetupTokenSeconds * 1'000'000'000LL);
    return HttpReply::json(api::toJson(api::AuthorizeSetupResp{token, kSetupTokenSeconds}));
  });
}

// The key triple is validated before any database work, and an empty token is refused at once.
HttpReply setMasterKey(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::SetMasterKeyReq>(req);
  std::string email = emailField(body.email);
  KeyTriple key = keyTripleFields(body.wrappedMasterKey, body.masterKeySalt, body.authVerifier);
  if (body.setupToken.empty()) fail(401, "AUTH_FAILED", "setup_token is required");
  s.store->write([&](Tx& tx) {
    UserRow user = requireUser(tx, email);
    // The token is single-use: the DELETE both checks and consumes it. A count other than 1 means
    // it is unknown, of another kind or user, or expired. Expiry is inclusive, so a token issued
    // at T is still accepted at exactly T plus 300 seconds.
    int changed = tx.exec("DELETE FROM tokens WHERE hash = ?1 AND kind = 'setup' AND user_id = ?2 AND expires_at >= ?3",
                          tokenHash(body.setupToken), user.id, nowUnixNanos());
    if (changed != 1) fail(401, "AUTH_FAILED", "invalid or expired setup token");
    auto space = findSpace(tx, user.accountSpaceId);
    // An existing key is never replaced here; only recovery sets a new one.
    if (space->hasKey()) fail(409, "MASTER_KEY_EXISTS", "this account already has a master key");
    setSpaceKey(tx, space->id, key);
  });
  return HttpReply::noContent();
}

HttpReply masterKeySalt(Services& s, const HttpRequest& req) {
  std::string email = emailField(req.param("email"));
  Bytes salt = s.store->read([&](Tx& tx) -> Bytes {
    auto user = findUserByEmail(tx, email);
    // An unknown e-mail and an account without a key both end up as an empty salt, which is
    // replaced below.
    if (!user) return {};
    auto space = findSpace(tx, user->accountSpaceId);
    return space && space->hasKey() ? space->masterKeySalt : Bytes{};
  });
  // Without a key (or an account) the answer is still a stable salt, so a client
  // goes on to present a secret that fails instead of learning what exists.
  if (salt.empty()) salt = stableFakeSalt(s, "master-key-salt", email);
  return HttpReply::json(api::toJson(api::GetSaltResp{base64Std(salt)}));
}

HttpReply fetchMasterKey(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::FetchMasterKeyReq>(req);
  std::string email = emailField(body.email);
  Bytes secret = authSecretField(body.authSecret);
  // Signing is optional; when a request is signed, its device must be active and belong to the
  // same account.
  bool isSigned = Auth::isSigned(req);
  std::string deviceId;
  HttpReply reply = s.store->read([&](Tx& tx) {
    std::optional<DeviceRow> device;
    if (isSigned) {
      device = s.auth->verify(tx, req, Access::Active);
      deviceId = device->id;
    }
    UserRow user = requireUser(tx, email);
    if (device && device->userId != user.id) fail(403, "FORBIDDEN", "this device belongs to another account");
    auto space = findSpace(tx, user.accountSpaceId);
    // The auth secret is checked before TOTP, both inside the read.
    checkAuthSecret(*space, secret);
    checkTotp(s, user, body.totpCode);
    return HttpReply::json(
        api::toJson(api::GetMasterKeyResp{base64Std(space->wrappedMasterKey), base64Std(space->masterKeySalt)}));
  });
  // The touch happens outside the read transaction, and deviceId stays empty for unsigned
  // requests.
  s.auth->touch(*s.store, deviceId);
  return reply;
}

HttpReply uploadRecoveryCodes(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::UploadRecoveryReq>(req);
  std::string email = emailField(body.email);
  // At least one code is required here, unlike recovery completion.
  auto codes = codeEntries(body.codes, 1);
  Bytes secret = authSecretField(body.authSecret);
  s.store->write([&](Tx& tx) {
    UserRow user = requireUser(tx, email);
    checkAuthSecret(*findSpace(tx, user.accountSpaceId), secret);
    // Codes are set once, when the master key is created; afterwards only a recovery
    // replaces them. Otherwise the password alone (no second factor) could swap in
    // codes of its own and use one to overwrite the escrowed key.
    auto st = tx.query("SELECT 1 FROM recovery_codes WHERE user_id = ?1 LIMIT 1");
    st.bindAll(user.id);
    // Any existing code blocks the upload, whether or not it has been used.
    if (st.next()) fail(409, "RECOVERY_CODES_EXIST", "this account already has recovery codes");
    replaceCodes(tx, user.id, codes);
  });
  return HttpReply::noContent();
}

HttpReply recoveryBegin(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::RecoveryBeginReq>(req);
  std::string email = emailField(body.email);
  Bytes codeHash = b64Field("code_hash", body.codeHash, 32);
  // The wrapped key escrowed under the matching code is returned; an unknown user and an unknown
  // code both give the empty result and the same 401 text.
  Bytes wrapped = s.store->read([&](Tx& tx) -> Bytes {
    auto user = findUserByEmail(tx, email);
    if (!user) return {};
    auto st = tx.query("SELECT wrapped_master_key FROM recovery_codes WHERE user_id = ?1 AND code_hash = ?2");
    st.bindAll(user->id, codeHash);
    return st.next() ? st.blob(0) : Bytes{};
  });
  if (wrapped.empty()) fail(401, "AUTH_FAILED", "unknown e-mail or recovery code");
  return HttpReply::json(api::toJson(api::RecoveryBeginResp{base64Std(wrapped)}));
}

HttpReply recoveryComplete(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::RecoveryCompleteReq>(req);
  std::string email = emailField(body.email);
  Bytes codeHash = b64Field("code_hash", body.codeHash, 32);
  KeyTriple key = keyTripleFields(body.wrappedMasterKey, body.masterKeySalt, body.authVerifier);
  // The password hash is optional, and an empty one keeps the current password.
  if (!body.passwordHash.empty()) parseLoginHash("password_hash", body.passwordHash);
  // This list may be empty, which leaves the account with no recovery codes after this call.
  auto codes = codeEntries(body.recoveryCodes, 0);
  s.store->write([&](Tx& tx) {
    auto user = findUserByEmail(tx, email);
    bool known = false;
    if (user) {
      auto st = tx.query("SELECT 1 FROM recovery_codes WHERE user_id = ?1 AND code_hash = ?2");
      st.bindAll(user->id, codeHash);
      known = st.next();
    }
    // known is true only with a user present, so the dereferences below are on a real row.
    if (!known) fail(401, "AUTH_FAILED", "unknown e-mail or recovery code");
    // The account space gets the new key triple; setMasterKey's one-time check does not apply on
    // this path.
    setSpaceKey(tx, user->accountSpaceId, key);
    if (!body.passwordHash.empty()) {
      tx.exec("UPDATE users SET password_hash = ?1 WHERE id = ?2", body.passwordHash, user->id);
    }
    // The used code and every other old code are retired together.
    replaceCodes(tx, user->id, codes);
  });
  return HttpReply::noContent();
}

HttpReply accountMe(Services& s, const HttpRequest& req) {
  // A write transaction, so that the caller's own visit is part of the answer.
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    auto user = findUserById(tx, device.userId);
    api::AccountMeResp resp;
    resp.user = api::AccountUser{Uuid::parse(user->id), user->email, user->plan, user->status,
                                 Time::fromUnixNanos(user->createdAt)};
    {
      auto st = tx.query(
          "SELECT COALESCE(SUM(b.size_bytes), 0) FROM blobs b JOIN spaces s ON s.id = b.space_id "
          "WHERE s.user_id = ?1");
      st.bindAll(user->id);
      // COALESCE makes a user with no blobs report 0 used bytes; the sum covers blobs in all of
      // the user's spaces.
      if (st.next()) resp.storage.usedBytes = st.i64(0);
    }
    auto st = tx.query(
        "SELECT id, name, status, last_seen_at, created_at FROM devices WHERE user_id = ?1 "
        "ORDER BY created_at, id");
    st.bindAll(user->id);
    while (st.next()) {
      api::AccountDevice d;
      d.id = Uuid::parse(st.text(0));
      d.name = st.text(1);
      d.status = st.text(2);
      // last_seen_at may be NULL, and then lastSeenAt is left unset.
      if (auto seen = st.optI64(3)) d.lastSeenAt = Time::fromUnixNanos(*seen);
      d.createdAt = Time::fromUnixNanos(st.i64(4));
      resp.devices.push_back(std::move(d));
    }
    return HttpReply::json(api::toJson(resp));
  });
}

}  // namespace

void addAccountRoutes(HttpServer& http, Services& s) {
  // bind turns each handler into a closure holding Services by reference, so s must outlive the
  // routes registered here.
  auto bind = [&s](HttpReply (*fn)(Services&, const HttpRequest&)) {
    return [&s, fn](const HttpRequest& req) { return fn(s, req); };
  };
  http.route("POST", "/v1/account/register", bind(registerAccount));
  http.route("GET", "/v1/auth/kdf", bind(loginKdf));
  http.route("POST", "/v1/account/master-key/authorize", bind(authorizeSetup));
  http.route("GET", "/v1/account/master-key/salt", bind(masterKeySalt));
  http.route("POST", "/v1/account/master-key", bind(setMasterKey));
  http.route("POST", "/v1/account/master-key/fetch", bind(fetchMasterKey));
  http.route("POST", "/v1/account/recovery-codes", bind(uploadRecoveryCodes));
  http.route("POST", "/v1/auth/recovery/begin", bind(recoveryBegin));
  http.route("POST", "/v1/auth/recovery/complete", bind(recoveryComplete));
  http.route("GET", "/v1/account/me", bind(accountMe));
}

}  // namespace murkle::server
