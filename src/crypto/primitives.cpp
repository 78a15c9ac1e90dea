/*
 * Wraps libsodium and OpenSSL behind the Bytes-based primitives the header declares. libsodium is
 * set up lazily through one function-local static before any call that needs it. Failures throw
 * Error, except ed25519Verify and constantTimeEqual, which answer false for malformed input.
 */
#include "crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "base/encoding.h"
#include "base/error.h"

namespace murkle::crypto {

namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw Error("libsodium initialisation failed");
  }
};
// A function-local static is initialised once even with concurrent callers; if sodium_init fails
// the constructor throws, the static stays uninitialised and the next call tries again.
void ensureSodium() { static SodiumInit once; }
}  // namespace

void randomFill(uint8_t* p, size_t n) {
  ensureSodium();
  randombytes_buf(p, n);
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  randomFill(b.data(), n);
  return b;
}

Bytes sha256(ByteView data) {
  // SHA-256 always yields 32 bytes, so the buffer is sized up front and the length EVP_Digest
  // writes back is not needed.
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw Error("sha256 failed");
  }
  return out;
}

std::string sha256Hex(ByteView data) { return hexLower(sha256(data)); }

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    throw Error("hmac-sha256 failed");
  }
  return out;
}

Bytes hkdfSha256(ByteView ikm, ByteView salt, std::string_view info, size_t length) {
  // OpenSSL wants non-null pointers even for empty strings.
  static const uint8_t empty = 0;
  // An empty ByteView or string_view may have a null data(); the lambda substitutes the address of
  // a static byte so OpenSSL always gets a valid pointer with length 0.
  auto ptr = [](const void* p) { return const_cast<void*>(p != nullptr ? p : &empty); };

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so the fetched handle can be freed at
  // once; a failed fetch leaves ctx null and reaches the throw.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw Error("hkdf: cannot load HKDF-SHA-256");

  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm.data()), ikm.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info.data()), info.size());
  if (!salt.empty()) *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt.data()), salt.size());
  *p = OSSL_PARAM_construct_end();

  Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    // The earliest queued error gives the reason, and clearing the queue keeps it from being
    // reported again by a later OpenSSL call.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    throw Error(reason != nullptr ? reason : "hkdf derivation failed");
  }
  return out;
}

Bytes ed25519Sign(ByteView secretKey64, ByteView message) {
  ensureSodium();
  if (secretKey64.size() != crypto_sign_SECRETKEYBYTES) {
    throw errorf("ed25519: bad private key length: {}", secretKey64.size());
  }
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secretKey64.data());
  return sig;
}

bool ed25519Verify(ByteView publicKey32, ByteView message, ByteView signature) {
  ensureSodium();
  // Wrong-sized keys or signatures count as a failed verification rather than an error.
  if (publicKey32.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey32.data()) == 0;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace murkle::crypto
