/*
 * Computes and checks 6-digit codes. The step counter is written big-endian into 8 bytes,
 * HMAC-SHA-1 is taken with the secret, and 31 bits chosen by the last MAC byte are reduced modulo
 * 10^6.
 */
#include "server/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "base/error.h"
#include "crypto/primitives.h"

namespace murkle::server {

namespace {
std::string codeForCounter(ByteView secret, uint64_t counter) {
  uint8_t msg[8];
  // Fills msg from the last byte backwards, giving big-endian order.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &macLen) ||
      macLen < 20) {
    throw Error("totp: hmac failed");
  }
  // The offset is at most 15, so offset+3 reaches at most byte 18; this is why macLen must be at
  // least 20.
  int offset = mac[macLen - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  // For example, bin % 1000000 = 1234 is written as "001234".
  return fmt::format("{:06d}", bin % 1000000);
}
}  // namespace

Bytes newTotpSecret() { return crypto::randomBytes(20); }

std::string totpCode(ByteView secret, int64_t unixSeconds) {
  return codeForCounter(secret, static_cast<uint64_t>(unixSeconds / kTotpStepSeconds));
}

bool totpVerify(ByteView secret, std::string_view code, int64_t unixSeconds) {
  // Malformed codes are rejected before any HMAC is computed.
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  // For unixSeconds=100, step is 3, so steps 2 to 4 are tried, covering seconds 60 to 149.
  int64_t step = unixSeconds / kTotpStepSeconds;
  bool ok = false;
  // Every candidate is compared, so the time taken does not tell which step matched.
  for (int64_t s = step - 1; s <= step + 1; ++s) {
    std::string want = codeForCounter(secret, static_cast<uint64_t>(s));
    ok |= crypto::constantTimeEqual(asBytes(want), asBytes(code));
  }
  return ok;
}

}  // namespace murkle::server
