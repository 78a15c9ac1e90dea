#pragma once
// Time-based one-time codes as authenticator apps make them: HMAC-SHA-1 over the
// 30-second step counter, dynamic truncation, 6 decimal digits.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace murkle::server {

constexpr int64_t kTotpStepSeconds = 30;

// A new 20-byte secret from the secure random source.
Bytes newTotpSecret();
// The code for the step that contains unixSeconds.
std::string totpCode(ByteView secret, int64_t unixSeconds);
// True when code matches the current step or one step before or after.
bool totpVerify(ByteView secret, std::string_view code, int64_t unixSeconds);

}  // namespace murkle::server
