#pragma once
// Recovery codes: each one independently wraps the master key, so a user who has
// forgotten the password can get it back. A code is 15 random bytes in unpadded
// RFC 4648 base32 (24 characters) shown as four groups of six joined by "-".
// Every operation that takes a code normalises it first, so dashes, spaces and
// letter case do not matter.

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace murkle::crypto {

constexpr size_t kRecoveryCodeBytes = 15;

// Error: "read random for recovery code: …".
std::vector<std::string> generateRecoveryCodes(size_t count);
// Upper case, cut into pieces of six characters (the last may be shorter), joined by "-".
std::string formatRecoveryCode(std::string_view text);
// Unicode upper case, then only the characters A-Z and 0-9 are kept.
std::string normalizeRecoveryCode(std::string_view text);
// HKDF-SHA-256 of the normalised code, empty salt, info "wrap/v1"; 32 bytes.
Bytes recoveryCodeWrapKey(std::string_view code);
// SHA-256 of the normalised code; sent as code_hash.
Bytes recoveryCodeHash(std::string_view code);
// Envelope of the master key under the code's wrap key.
// Error: "master key must be 32 bytes, got N".
Bytes wrapUnderCode(std::string_view code, ByteView masterKey);
// Errors: "unwrap with recovery code (wrong code?): …",
// "recovered master key has wrong length: got N want 32".
Bytes unwrapUnderCode(std::string_view code, ByteView envelope);

}  // namespace murkle::crypto
