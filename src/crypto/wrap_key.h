#pragma once
// The X25519 wrap key of a device that joins through approval, and the sealed box
// (libsodium crypto_box_seal: ephemeral X25519 key, BLAKE2b nonce, XSalsa20-Poly1305)
// in which an approving device hands it the master key.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace murkle::crypto {

struct WrapKeyPair {
  Bytes publicKey;   // 32 bytes, sent as wrap_public_key
  Bytes privateKey;  // 32 bytes, kept in wrap.key
  WrapKeyPair() = default;
  WrapKeyPair(const WrapKeyPair&) = default;
  WrapKeyPair& operator=(const WrapKeyPair&) = default;
  ~WrapKeyPair();
};

// Error: "generate x25519 wrap key: …".
WrapKeyPair generateWrapKey();
// Writes wrap.key sealed under "local/v1/wrap-seal". Error: "write wrap key: …".
void saveWrapKey(ByteView privateKey);

// Sealed box of the master key for the public key (standard base64): 32-byte
// ephemeral public key, then tag and ciphertext; 80 bytes for a 32-byte key.
// Errors: "decode wrap public key: …", "wrap public key has wrong length: got N want 32",
// "seal master key: …".
Bytes sealForWrapKey(std::string_view wrapPublicKeyBase64, ByteView masterKey);
// Error: "open sealed master key failed (wrong device key?)". The caller checks the
// length of what it opens.
Bytes openWrappedMasterKey(ByteView wrapPublicKey, ByteView wrapPrivateKey, ByteView sealed);

}  // namespace murkle::crypto
