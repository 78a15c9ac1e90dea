#pragma once
// The key hierarchy under the master key and the one-shot forms of the envelope.
// Everything here is a pure function of its inputs (apart from the random nonce) and
// may be called from any thread. The streaming forms live in envelope_stream.h.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/envelope_stream.h"
#include "crypto/primitives.h"

namespace murkle::crypto {

constexpr size_t kMasterKeySize = 32;

// The four keys a sync session derives from the master key; never stored.
// Destruction zeroes them.
struct SubKeys {
  Bytes fileContent;  // AEAD key of file contents
  Bytes pathEnc;      // AEAD key of encrypted paths
  Bytes pathHMAC;     // HMAC key of path hashes
  Bytes contentMAC;   // HMAC key of plaintext checksums

  SubKeys() = default;
  SubKeys(const SubKeys&) = default;
  SubKeys& operator=(const SubKeys&) = default;
  ~SubKeys();
};

// HKDF-SHA-256 of the master key with an empty salt and the four info labels.
// Errors: "master key must be 32 bytes", "hkdf <label>: …".
SubKeys deriveSubkeys(ByteView masterKey);

// nonce (12) | ciphertext | tag (16); always 28 bytes longer than the plaintext.
Bytes aeadEncrypt(ByteView plaintext, ByteView key);
// Errors: "ciphertext too short" (under 12 bytes), AuthenticationError otherwise.
// Never returns partial plaintext.
Bytes aeadDecrypt(ByteView envelope, ByteView key);

// HMAC-SHA-256 under the pathHMAC key of the path's hash form (slashes, NFC, lower
// case), so every spelling of one path gives the same 32 bytes.
Bytes hashPath(std::string_view path, ByteView pathHMACKey);

// The content checksum: lower-case hex HMAC-SHA-256 under the contentMAC key.
std::string contentMACHex(ByteView data, ByteView contentMACKey);

}  // namespace murkle::crypto
