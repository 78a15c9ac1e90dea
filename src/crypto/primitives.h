#pragma once
// The small set of primitives the rest of the program shares: the secure random
// source, SHA-256, HMAC-SHA-256, Ed25519 signing and constant-time comparison.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace murkle::crypto {

Bytes randomBytes(size_t n);
void randomFill(uint8_t* p, size_t n);

Bytes sha256(ByteView data);
std::string sha256Hex(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
// HKDF-SHA-256 (extract and expand); an empty salt means the all-zero salt.
// Throws Error with OpenSSL's reason when the output cannot be read.
Bytes hkdfSha256(ByteView ikm, ByteView salt, std::string_view info, size_t length);

constexpr size_t kEd25519SecretKeySize = 64;  // seed followed by public key
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
// Throws Error when the key is not 64 bytes.
Bytes ed25519Sign(ByteView secretKey64, ByteView message);
bool ed25519Verify(ByteView publicKey32, ByteView message, ByteView signature);

bool constantTimeEqual(ByteView a, ByteView b);

// Zeroes a secret held in a std::string when the guard goes out of scope.
class ZeroOnExit {
 public:
  explicit ZeroOnExit(std::string& s) : s_(s) {}
  ~ZeroOnExit() { secureZero(s_.data(), s_.size()); }
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace murkle::crypto
