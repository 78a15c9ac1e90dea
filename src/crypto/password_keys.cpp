/*
 * Derives password-based values with Argon2id at fixed cost parameters. These are a 64-byte output
 * split into a master-key wrapping key and an auth key, a PHC-style login hash with a fresh salt,
 * a login proof under a fetched salt, and a binding value under a constant salt.
 * wrapMasterKeyUnderPassword combines a new salt, the derived keys and an AEAD-wrapped master key.
 */
#include "crypto/password_keys.h"

#include <argon2.h>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/envelope.h"

namespace murkle::crypto {

namespace {

// Binding salt: identical on every device and in every version, since the server
// compares binding values. Never change it.
constexpr std::string_view kBindingSalt = "murkle-pw-bind-1";
// The assertion pins the salt at 16 bytes. Any change to it alters every binding value.
static_assert(kBindingSalt.size() == 16);

Bytes argon2idFixed(std::string_view password, ByteView salt, size_t outLen) {
  return argon2id(password, salt, kArgon2Iterations, kArgon2MemoryKiB, kArgon2Lanes, outLen);
}

}  // namespace

Bytes argon2id(std::string_view password, ByteView salt, uint32_t iterations, uint32_t memoryKiB, uint32_t lanes,
               size_t outLen) {
  // An empty password or salt still gets a non-null pointer, with length 0.
  static const uint8_t empty = 0;
  Bytes out(outLen);
  int rc = argon2id_hash_raw(iterations, memoryKiB, lanes, password.empty() ? static_cast<const void*>(&empty) : password.data(),
                             password.size(), salt.empty() ? &empty : salt.data(), salt.size(), out.data(),
                             out.size());
  if (rc != ARGON2_OK) {
    std::string reason = argon2_error_message(rc);
    // Lower-cases the first letter of the library message to match the program's lower-case error
    // style.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    throw errorf("argon2id: {}", reason);
  }
  return out;
}

PasswordKeys::~PasswordKeys() {
  secureZero(masterKeyWrapKey);
  secureZero(authKey);
}

PasswordKeys deriveKeys(std::string_view password, ByteView salt) {
  // A single 64-byte derivation: bytes 0–31 become the wrap key and bytes 32–63 the auth key. The
  // combined buffer is wiped after the split.
  Bytes both = argon2idFixed(password, salt, 64);
  PasswordKeys keys;
  keys.masterKeyWrapKey.assign(both.begin(), both.begin() + 32);
  keys.authKey.assign(both.begin() + 32, both.end());
  secureZero(both);
  return keys;
}

std::string loginPasswordHash(std::string_view password) {
  // A fresh salt per call means two hashes of one password differ. The string records version,
  // cost, salt and output, with base64 written without padding.
  Bytes salt = wrapErrors("generate login hash salt", [] { return randomBytes(kPasswordSaltSize); });
  Bytes hash = argon2idFixed(password, salt, 32);
  std::string out = fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgon2Version, kArgon2MemoryKiB,
                                kArgon2Iterations, kArgon2Lanes, base64StdNoPad(salt), base64StdNoPad(hash));
  secureZero(hash);
  return out;
}

std::string proveLoginKDF(const LoginKDFSaltFetcher& fetchLoginKDFSalt, const std::string& email,
                          std::string_view password) {
  std::string saltText = wrapErrors("fetch login kdf", [&] { return fetchLoginKDFSalt(email); });
  Bytes salt = wrapErrors("decode login kdf salt", [&] { return decodeBase64Std(saltText); });
  // The salt comes from the caller's fetcher and must decode to exactly kPasswordSaltSize bytes
  // before any Argon2id work is done.
  if (salt.size() != kPasswordSaltSize) {
    throw errorf("login kdf salt must be {} bytes, got {}", kPasswordSaltSize, salt.size());
  }
  Bytes proof = argon2idFixed(password, salt, 32);
  // The proof uses padded base64, unlike the login hash and the binding value.
  std::string out = base64Std(proof);
  secureZero(proof);
  return out;
}

std::string passwordChangeBind(std::string_view password) {
  Bytes bind = argon2idFixed(password, asBytes(kBindingSalt), 32);
  std::string out = base64StdNoPad(bind);
  secureZero(bind);
  return out;
}

Bytes newMasterKeySalt() {
  return wrapErrors("generate master key salt", [] { return randomBytes(kPasswordSaltSize); });
}

PasswordWrap wrapMasterKeyUnderPassword(std::string_view password, ByteView masterKey) {
  PasswordWrap out;
  out.masterKeySalt = newMasterKeySalt();
  PasswordKeys keys = deriveKeys(password, out.masterKeySalt);
  out.wrappedMasterKey = wrapErrors("wrap master key", [&] { return aeadEncrypt(masterKey, keys.masterKeyWrapKey); });
  // The verifier is the SHA-256 of the auth key. The keys object is wiped by its destructor when
  // the function returns.
  out.authVerifier = sha256(keys.authKey);
  return out;
}

}  // namespace murkle::crypto
