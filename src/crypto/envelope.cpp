/*
 * Derives the four session subkeys from the master key and provides one-shot forms of the
 * envelope, path hash and content checksum. These are built on the streaming classes, so both
 * forms produce identical bytes.
 */
#include "crypto/envelope.h"

#include <cstring>

#include "base/error.h"
#include "config/canonical.h"

namespace murkle::crypto {

SubKeys::~SubKeys() {
  secureZero(fileContent);
  secureZero(pathEnc);
  secureZero(pathHMAC);
  secureZero(contentMAC);
}

// Each label yields an independent 32-byte key from the same master key. An HKDF failure is
// reported with its label.
SubKeys deriveSubkeys(ByteView masterKey) {
  if (masterKey.size() != kMasterKeySize) throw Error("master key must be 32 bytes");
  auto derive = [&](std::string_view label) {
    return wrapErrors(fmt::format("hkdf {}", label), [&] { return hkdfSha256(masterKey, {}, label, kKeySize); });
  };
  SubKeys keys;
  keys.fileContent = derive("files/v1/content");
  keys.pathEnc = derive("files/v1/path");
  keys.pathHMAC = derive("files/v1/path-hmac");
  keys.contentMAC = derive("files/v1/content-mac");
  return keys;
}

Bytes aeadEncrypt(ByteView plaintext, ByteView key) {
  EnvelopeEncryptor enc(key);
  // The buffer is sized once, 28 bytes over the plaintext, and filled in envelope order: nonce,
  // then ciphertext written in place, then tag.
  Bytes out(envelopeSize(plaintext.size()));
  std::memcpy(out.data(), enc.nonce().data(), kNonceSize);
  enc.encrypt(plaintext.data(), out.data() + kNonceSize, plaintext.size());
  auto tag = enc.finish();
  std::memcpy(out.data() + kNonceSize + plaintext.size(), tag.data(), kTagSize);
  return out;
}

Bytes aeadDecrypt(ByteView envelope, ByteView key) {
  Bytes plain;
  // Reserving only above 28 bytes keeps the unsigned subtraction from wrapping on a short
  // envelope.
  if (envelope.size() > kEnvelopeOverhead) plain.reserve(envelope.size() - kEnvelopeOverhead);
  EnvelopeDecryptor dec(key, [&](ByteView p) { plain.insert(plain.end(), p.begin(), p.end()); });
  try {
    dec.update(envelope);
    dec.finish();
  } catch (...) {
    // Plaintext gathered before a failed check is wiped, so callers never receive partial output.
    secureZero(plain);
    throw;
  }
  return plain;
}

Bytes hashPath(std::string_view path, ByteView pathHMACKey) {
  return hmacSha256(pathHMACKey, asBytes(config::canonicalForHash(path)));
}

std::string contentMACHex(ByteView data, ByteView contentMACKey) {
  ContentMAC mac(contentMACKey);
  mac.update(data);
  return mac.finishHex();
}

}  // namespace murkle::crypto
