#pragma once
// What the handlers share: the server's services, the rows they read most, and the
// account checks (auth secret, authenticator code, stable fake salts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "server/blobs.h"
#include "server/config.h"
#include "server/store.h"

namespace murkle::server {

class Auth;

struct Services {
  ServerOptions opts;
  ServerKeys keys;
  Store* store = nullptr;
  BlobStore* blobs = nullptr;
  Auth* auth = nullptr;
  const UrlSigner* signer = nullptr;  // set once the listening address is known
};

struct UserRow {
  std::string id;
  std::string email;
  std::string passwordHash;
  std::string plan;
  std::string status;
  int64_t createdAt = 0;
  std::string accountSpaceId;
  Bytes totpSealed;  // empty when two-factor authentication is off
};

struct SpaceRow {
  std::string id;
  std::string userId;
  std::string kind;  // "account" or "independent"
  Bytes wrappedMasterKey, masterKeySalt, authVerifier;  // empty until a key is set
  bool hasKey() const { return !wrappedMasterKey.empty(); }
};

struct DeviceRow {
  std::string id;
  std::string userId;
  std::string spaceId;
  std::string name;
  std::string mode;
  std::string status;
  Bytes publicKey;
  std::string wrapPublicKey;
  std::string sealedMasterKey;
  int64_t createdAt = 0;
  std::optional<int64_t> lastSeenAt;
};

inline constexpr const char* kSpaceAccount = "account";
inline constexpr const char* kSpaceIndependent = "independent";

std::optional<UserRow> findUserByEmail(Tx& tx, std::string_view email);
std::optional<UserRow> findUserById(Tx& tx, std::string_view id);
std::optional<SpaceRow> findSpace(Tx& tx, std::string_view id);
std::optional<DeviceRow> findDevice(Tx& tx, std::string_view id);

// The decoded auth_secret of a request: 401 "AUTH_FAILED" when it is missing, 400
// when it is malformed. Checked before anything is looked up.
Bytes authSecretField(std::string_view authSecretB64);
// 401 "AUTH_FAILED" unless SHA-256 of the secret equals the space's verifier (a space
// without a key accepts nothing).
void checkAuthSecret(const SpaceRow& space, const Bytes& authSecret);
// 401 "TOTP_REQUIRED" when the user has an authenticator and code does not match it.
void checkTotp(const Services& s, const UserRow& user, std::string_view code);

// A 16-byte salt that is the same on every call for (purpose, email) and that cannot
// be told apart from a real random salt.
Bytes stableFakeSalt(const Services& s, std::string_view purpose, std::string_view email);

// Authenticator secrets are stored sealed under a key of the server secret.
Bytes sealTotpSecret(const Services& s, ByteView secret);
Bytes openTotpSecret(const Services& s, ByteView sealed);

// Tokens (setup, enrollment) are stored by their SHA-256 only.
std::string newToken();
Bytes tokenHash(std::string_view token);

std::string timeText(int64_t unixNanos);

// A master key as the server keeps it for a space: wrapped under a password-derived
// key, the salt of that derivation, and the SHA-256 verifier of the auth key.
struct KeyTriple {
  Bytes wrapped, salt, verifier;
};
// Decodes and checks the three request fields (400 on malformed input).
KeyTriple keyTripleFields(std::string_view wrapped, std::string_view salt, std::string_view verifier);
// A wrapped master key: an envelope of 16 to 64 bytes.
Bytes wrappedKeyField(std::string_view field, std::string_view value);
void setSpaceKey(Tx& tx, const std::string& spaceId, const KeyTriple& k);

}  // namespace murkle::server
