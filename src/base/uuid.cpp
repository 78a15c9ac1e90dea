/*
 * Uuid holds 16 bytes. newV4 fills them from libsodium's randombytes_buf and stamps the version
 * and variant bits. parse strips an optional brace or urn wrapper and reads 32 hex digits,
 * skipping dashes at fixed places. str writes the bytes back in dashed lower case, and tryParse
 * turns parse's Error into a false return.
 */
#include "base/uuid.h"

#include <sodium.h>

#include "base/error.h"

namespace murkle {

Uuid Uuid::newV4() {
  std::array<uint8_t, 16> b;
  randombytes_buf(b.data(), b.size());
  // Sets the high nibble of byte 6 to 4, the version, and the top two bits of byte 8 to binary 10,
  // the RFC 4122 variant.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Uuid::tryParse(std::string_view s, Uuid& out) {
  try {
    out = parse(s);
    return true;
  } catch (const Error&) {
    // out is assigned only after a successful parse, so on failure it keeps its previous value.
    return false;
  }
}

Uuid Uuid::parse(std::string_view s) {
  std::string_view body;
  bool dashed = true;
  switch (s.size()) {
    case 36: body = s; break;
    case 38:
      if (s.front() != '{' || s.back() != '}') throw Error("invalid UUID format");
      body = s.substr(1, 36);
      break;
    case 45:
      // Only an all-lower-case or all-upper-case prefix is accepted; "Urn:uuid:" fails.
      if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:") {
        throw errorf("invalid urn prefix: \"{}\"", s.substr(0, 9));
      }
      body = s.substr(9);
      break;
    // With 32 characters there are no dashes, so the digits are read back to back.
    case 32: body = s; dashed = false; break;
    default: throw errorf("invalid UUID length: {}", s.size());
  }
  std::array<uint8_t, 16> b{};
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes are checked at body offsets 8, 13, 18 and 23, giving groups of 8-4-4-4-12 digits; a
    // dashed body is exactly 36 characters, so every read stays in bounds.
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (body[pos] != '-') throw Error("invalid UUID format");
      ++pos;
    }
    int hi = hexVal(body[pos]), lo = hexVal(body[pos + 1]);
    if (hi < 0 || lo < 0) throw Error("invalid UUID format");
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(b);
}

bool Uuid::isNil() const {
  for (uint8_t v : bytes_) {
    if (v != 0) return false;
  }
  return true;
}

std::string Uuid::str() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 yields the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 15];
  }
  return out;
}

}  // namespace murkle
