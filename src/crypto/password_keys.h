#pragma once
// Keys and proofs derived from the account password with Argon2id. The password
// never leaves the device: the server gets a verifier, a login hash string, proofs
// and the master key wrapped under a password-derived key.
//
// Every derivation uses the one fixed parameter set (Argon2id v19, 64 MiB, 3 passes,
// 2 lanes on 2 threads), never what a server reports, so that one password gives the
// same keys on every device. The password is used as its UTF-8 bytes, unnormalised.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace murkle::crypto {

constexpr uint32_t kArgon2Version = 19;
constexpr uint32_t kArgon2MemoryKiB = 65536;
constexpr uint32_t kArgon2Iterations = 3;
constexpr uint32_t kArgon2Lanes = 2;
constexpr size_t kPasswordSaltSize = 16;

// Argon2id v19 with explicit parameters (lanes = threads), for `outLen` bytes.
// Errors: "argon2id: <reason>" (for example a salt under 8 bytes, which the
// algorithm does not allow).
Bytes argon2id(std::string_view password, ByteView salt, uint32_t iterations, uint32_t memoryKiB, uint32_t lanes,
               size_t outLen);

// The two halves of Argon2id(password, master-key salt) for 64 bytes. Zeroed on
// destruction.
struct PasswordKeys {
  Bytes masterKeyWrapKey;  // bytes 0..31: AEAD key of the password-wrapped master key
  Bytes authKey;           // bytes 32..63: sent as auth_secret; its SHA-256 is the verifier

  PasswordKeys() = default;
  PasswordKeys(const PasswordKeys&) = default;
  PasswordKeys& operator=(const PasswordKeys&) = default;
  ~PasswordKeys();
};
PasswordKeys deriveKeys(std::string_view password, ByteView salt);

// "$argon2id$v=19$m=65536,t=3,p=2$<salt b64 nopad>$<hash b64 nopad>", 97 characters,
// with a fresh 16-byte login salt.
std::string loginPasswordHash(std::string_view password);

// The server round trip of the login proof: given the e-mail, returns the `salt`
// field of the account's login parameters (standard base64). Any exception it throws
// is reported as "fetch login kdf: …". The API client adapts its FetchLoginKDF to it.
using LoginKDFSaltFetcher = std::function<std::string(const std::string& email)>;

// Argon2id(password, the server's 16-byte login salt) for 32 bytes, standard base64
// with padding. Errors: "fetch login kdf: …", "decode login kdf salt: …",
// "login kdf salt must be 16 bytes, got N".
std::string proveLoginKDF(const LoginKDFSaltFetcher& fetchLoginKDFSalt, const std::string& email,
                          std::string_view password);

// Argon2id(password, the fixed binding salt) for 32 bytes, standard base64 without
// padding (43 characters); equal passwords give equal values on every device.
std::string passwordChangeBind(std::string_view password);

// 16 random bytes. Error: "generate master key salt: …".
Bytes newMasterKeySalt();

struct PasswordWrap {
  Bytes masterKeySalt;     // 16 bytes, sent as master_key_salt
  Bytes wrappedMasterKey;  // envelope of the master key, sent as wrapped_master_key
  Bytes authVerifier;      // SHA-256 of the account auth key, sent as auth_verifier
};
// Error: "wrap master key: …" (and the salt's error unchanged).
PasswordWrap wrapMasterKeyUnderPassword(std::string_view password, ByteView masterKey);

}  // namespace murkle::crypto
