#pragma once
// The small set of primitives the rest of the program shares: the secure random
// source, SHA-256, HMAC-SHA-256, Ed25519 signing and constant-time comparison.

#include <string>

#include "base/bytes.h"

namespace murkle::crypto {

Bytes randomBytes(size_t n);
void randomFill(uint8_t* p, size_t n);

Bytes sha256(ByteView data);
std::string sha256Hex(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

constexpr size_t kEd25519SecretKeySize = 64;  // seed followed by public key
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
// Throws Error when the key is not 64 bytes.
Bytes ed25519Sign(ByteView secretKey64, ByteView message);
bool ed25519Verify(ByteView publicKey32, ByteView message, ByteView signature);

bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace murkle::crypto
