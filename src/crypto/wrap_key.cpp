/*
 * Creates the X25519 wrap key pair, stores its private half, and seals or opens the master key in
 * libsodium sealed boxes. An approving device calls sealForWrapKey with the joining device's
 * base64 public key, and the joining device opens the result with its key pair through
 * openWrappedMasterKey.
 */
#include "crypto/wrap_key.h"

#include <sodium.h>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/keystore.h"

namespace murkle::crypto {

WrapKeyPair::~WrapKeyPair() { secureZero(privateKey); }

WrapKeyPair generateWrapKey() {
  WrapKeyPair pair;
  pair.publicKey.resize(crypto_box_PUBLICKEYBYTES);
  pair.privateKey.resize(crypto_box_SECRETKEYBYTES);
  // sodium_init returns 1 when already initialised and is negative only on failure, so calling it
  // on every use is harmless.
  if (sodium_init() < 0 || crypto_box_keypair(pair.publicKey.data(), pair.privateKey.data()) != 0) {
    throw Error("generate x25519 wrap key: key generation failed");
  }
  return pair;
}

void saveWrapKey(ByteView privateKey) {
  wrapErrors("write wrap key", [&] { writeSealedSecret(kWrapKeyFile, kWrapSealLabel, privateKey); });
}

Bytes sealForWrapKey(std::string_view wrapPublicKeyBase64, ByteView masterKey) {
  Bytes publicKey = wrapErrors("decode wrap public key", [&] { return decodeBase64Std(wrapPublicKeyBase64); });
  if (publicKey.size() != crypto_box_PUBLICKEYBYTES) {
    throw errorf("wrap public key has wrong length: got {} want {}", publicKey.size(), crypto_box_PUBLICKEYBYTES);
  }
  // crypto_box_SEALBYTES covers the ephemeral public key and the tag, so the output is that fixed
  // overhead plus the message length.
  Bytes sealed(crypto_box_SEALBYTES + masterKey.size());
  if (sodium_init() < 0 ||
      crypto_box_seal(sealed.data(), masterKey.data(), masterKey.size(), publicKey.data()) != 0) {
    throw Error("seal master key: sealed box failed");
  }
  return sealed;
}

Bytes openWrappedMasterKey(ByteView wrapPublicKey, ByteView wrapPrivateKey, ByteView sealed) {
  // Every failure, bad sizes included, throws this one error, so a caller cannot tell a wrong key
  // from a damaged box.
  const Error failed("open sealed master key failed (wrong device key?)");
  if (wrapPublicKey.size() != crypto_box_PUBLICKEYBYTES || wrapPrivateKey.size() != crypto_box_SECRETKEYBYTES ||
      sealed.size() < crypto_box_SEALBYTES || sodium_init() < 0) {
    throw failed;
  }
  Bytes out(sealed.size() - crypto_box_SEALBYTES);
  if (crypto_box_seal_open(out.data(), sealed.data(), sealed.size(), wrapPublicKey.data(), wrapPrivateKey.data()) !=
      0) {
    secureZero(out);
    throw failed;
  }
  return out;
}

}  // namespace murkle::crypto
