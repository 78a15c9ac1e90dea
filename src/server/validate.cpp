/*
 * Turns untrusted request strings into typed values. On any mismatch it calls the noreturn
 * invalidField, which reports a 400 INVALID_FIELD naming the field and describing the expected
 * form. Length limits are checked before decoding or splitting, so oversized input is rejected
 * cheaply.
 */
#include "server/validate.h"

#include <charconv>
#include <chrono>

#include "base/encoding.h"
#include "base/error.h"

namespace murkle::server {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here, because b already found a non-space character.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool parseU64(std::string_view s, uint64_t& out) {
  // At most 19 digits keeps any accepted value below 2^64, and it also rejects long inputs up
  // front.
  if (s.empty() || s.size() > 19) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, so "12x" is rejected.
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

void invalidField(std::string_view field, std::string_view want) {
  fail(400, "INVALID_FIELD", fmt::format("invalid {}: {}", field, want));
}

Bytes b64Field(std::string_view field, std::string_view value, size_t len) {
  return b64FieldRange(field, value, len, len);
}

Bytes b64FieldRange(std::string_view field, std::string_view value, size_t minLen, size_t maxLen) {
  auto want = [&] {
    return minLen == maxLen ? fmt::format("want standard base64 of {} bytes", minLen)
                            : fmt::format("want standard base64 of {} to {} bytes", minLen, maxLen);
  };
  // Base64 of maxLen bytes is at most (maxLen+2)/3*4 characters; for example, maxLen 32 allows 44.
  // Longer text is refused before decoding.
  if (value.empty() || value.size() > (maxLen + 2) / 3 * 4) invalidField(field, want());
  Bytes b;
  try {
    b = decodeBase64Std(value);
  } catch (const std::exception&) {
    invalidField(field, want());
  }
  // Text of a plausible length can still decode to the wrong byte count.
  if (b.size() < minLen || b.size() > maxLen) invalidField(field, want());
  return b;
}

std::string checksumField(std::string_view field, std::string_view value) {
  if (!isLowerHex(value, 64)) invalidField(field, "want 64 lower-case hex characters");
  return std::string(value);
}

Uuid uuidField(std::string_view field, std::string_view value) {
  Uuid u;
  // Input of any length other than 36 characters is rejected before tryParse sees it.
  if (value.size() != 36 || !Uuid::tryParse(value, u)) invalidField(field, "want a UUID");
  return u;
}

std::string textField(std::string_view field, std::string_view value, size_t maxLen) {
  if (value.empty()) invalidField(field, "must not be empty");
  if (value.size() > maxLen) invalidField(field, fmt::format("longer than {} bytes", maxLen));
  // Bytes 0x80 and above pass, so UTF-8 text is accepted. Bytes below 0x20 and DEL are rejected.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) invalidField(field, "must not contain control characters");
  }
  return std::string(value);
}

std::string emailField(std::string_view value) {
  std::string e(trim(value));
  for (auto& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t at = e.find('@');
  // Requires a length of 3 to 254 and exactly one '@' with at least one character on each side, so
  // "@b" and "a@" both fail.
  bool ok = e.size() >= 3 && e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
            e.find('@', at + 1) == std::string::npos;
  for (unsigned char c : e) {
    // After trimming, any space or control byte left inside the address rejects it.
    if (c <= 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) invalidField("email", "want an e-mail address");
  return e;
}

int64_t intParam(std::string_view field, std::string_view value, int64_t min, int64_t max) {
  int64_t v = 0;
  // A leading '-' is parsed for negative bounds. A '+' sign, spaces or trailing characters all
  // fail.
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size() || v < min || v > max) {
    invalidField(field, fmt::format("want an integer from {} to {}", min, max));
  }
  return v;
}

LoginHash parseLoginHash(std::string_view field, std::string_view text) {
  // $argon2id$v=19$m=65536,t=3,p=2$<salt>$<hash>
  auto bad = [&]() -> LoginHash { invalidField(field, "want an argon2id login hash string"); };
  // The length is bounded before splitting the string.
  if (text.size() > 512) return bad();
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t d = text.find('$', start);
    // Empty fields are kept, so the leading '$' yields an empty parts[0]. For example, "$a$b"
    // splits into "", "a" and "b".
    parts.push_back(text.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id" || parts[2] != "v=19") return bad();
  LoginHash h;
  uint64_t m = 0, t = 0, p = 0;
  std::string_view params = parts[3];
  if (params.substr(0, 2) != "m=") return bad();
  size_t c1 = params.find(",t=");
  size_t c2 = params.find(",p=");
  // The parameters must appear in the order m, t, p.
  if (c1 == std::string_view::npos || c2 == std::string_view::npos || c2 < c1) return bad();
  if (!parseU64(params.substr(2, c1 - 2), m) || !parseU64(params.substr(c1 + 3, c2 - c1 - 3), t) ||
      !parseU64(params.substr(c2 + 3), p)) {
    return bad();
  }
  // Accepts 8 KiB to 2^22 KiB (4 GiB) of memory, 1 to 64 iterations, and a parallelism of 1 to 255
  // so it fits uint8_t.
  if (m < 8 || m > (1u << 22) || t < 1 || t > 64 || p < 1 || p > 255) return bad();
  h.memoryKib = static_cast<uint32_t>(m);
  h.iterations = static_cast<uint32_t>(t);
  h.parallelism = static_cast<uint8_t>(p);
  try {
    // Salt and hash use unpadded standard base64, as in PHC-format strings.
    h.salt = decodeBase64StdNoPad(parts[4]);
    h.hash = decodeBase64StdNoPad(parts[5]);
  } catch (const std::exception&) {
    return bad();
  }
  if (h.salt.size() != 16 || h.hash.size() != 32) return bad();
  return h;
}

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace murkle::server
