/*
 * Converts byte strings to and from text: base64 in the standard and URL alphabets, padded or not,
 * unpadded upper-case base32, and hex. All base64 variants share one encoder and one strict
 * decoder, and the public functions only choose the alphabet and whether padding is used. Each
 * decoder throws an Error that names the position of the input byte it rejects.
 */
#include "base/encoding.h"

#include <array>

#include <sodium.h>

#include "base/error.h"

namespace murkle {

void secureZero(void* p, size_t n) { sodium_memzero(p, n); }

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string encode64(ByteView b, std::string_view alphabet, bool pad) {
  std::string out;
  // (n + 2) / 3 * 4 is the padded length, for example 5 bytes need 8 characters; unpadded output
  // is never longer than this.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each whole group of three bytes is packed into 24 bits and read out as four 6-bit alphabet
  // indexes, high bits first.
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A tail of one byte gives two characters and a tail of two bytes gives three, with the unused
  // low bits zero. For example, the single byte 0xFF gives v = 0xFF0000, whose indexes are 63 and
  // 48.
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error illegal64(size_t at) { return errorf("illegal base64 data at input byte {}", at); }

// Strict decoder: padding required exactly when `pad`, and unused trailing bits must be zero.
Bytes decode64(std::string_view s, std::string_view alphabet, bool pad) {
  // -1 marks every character outside the alphabet, '=' included, so padding found inside the data
  // fails at its own position.
  std::array<int, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) rev[static_cast<uint8_t>(alphabet[i])] = int(i);

  size_t n = s.size();
  size_t padCount = 0;
  if (pad) {
    // The reported position is the last byte when one character is left over, and the end of input
    // otherwise: n = 5 reports 4, n = 6 reports 6.
    if (n % 4 != 0) throw illegal64(n - n % 4 + (n % 4 == 1 ? 0 : n % 4));
    while (padCount < 2 && n > padCount && s[n - 1 - padCount] == '=') ++padCount;
  } else if (n % 4 == 1) {
    // A single leftover character holds only 6 bits, too few for a byte, so "A" fails at byte 0.
    throw illegal64(n - 1);
  }
  size_t dataLen = n - padCount;
  Bytes out;
  out.reserve(dataLen * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits. Whenever 8 or more are held, the top 8 are emitted, so fewer than
  // 8 stay pending. Bits that shift out of the top of the 32-bit acc are never read again.
  for (size_t i = 0; i < dataLen; ++i) {
    int v = rev[static_cast<uint8_t>(s[i])];
    if (v < 0) throw illegal64(i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so that each byte string has exactly one encoding. "QQ" decodes to
  // 0x41 with four zero bits left over, while "QR" leaves 0001 and fails at byte 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw illegal64(dataLen - 1);
  if (pad && padCount > 0 && (dataLen % 4) + padCount != 4) throw illegal64(dataLen);
  return out;
}

}  // namespace

std::string base64Std(ByteView b) { return encode64(b, kStd, true); }
std::string base64StdNoPad(ByteView b) { return encode64(b, kStd, false); }
std::string base64URLNoPad(ByteView b) { return encode64(b, kURL, false); }
Bytes decodeBase64Std(std::string_view s) { return decode64(s, kStd, true); }
Bytes decodeBase64StdNoPad(std::string_view s) { return decode64(s, kStd, false); }
Bytes decodeBase64URLNoPad(std::string_view s) { return decode64(s, kURL, false); }

// Bytes enter 8 bits at a time and leave 5 bits at a time from the top. Fewer than 5 leftover bits
// are padded on the right with zeros, so 0xFF gives "74" (11111, then 111 padded to 11100 = 28).
std::string base32NoPad(ByteView b) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t byte : b) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

Bytes decodeBase32NoPad(std::string_view s) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The lookup is case-sensitive, so lower-case letters are rejected.
    auto pos = kB32.find(s[i]);
    if (pos == std::string_view::npos) throw errorf("illegal base32 data at input byte {}", i);
    acc = (acc << 5) | pos;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Lengths 1, 3 and 6 mod 8 cannot come from whole bytes.
  size_t r = s.size() % 8;
  // The error names the last input byte.
  if (r == 1 || r == 3 || r == 6) throw errorf("illegal base32 data at input byte {}", s.size() - 1);
  return out;
}

std::string hexLower(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t byte : b) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Either case is accepted. Pairs are checked before the length, so "zz1" reports the invalid byte
// and "abc" reports the odd length.
Bytes decodeHex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    // The byte is printed as four hex digits, so 'g' appears as U+0067.
    if (hi < 0) throw errorf("encoding/hex: invalid byte: U+{:04X}", static_cast<uint8_t>(s[i]));
    if (lo < 0) throw errorf("encoding/hex: invalid byte: U+{:04X}", static_cast<uint8_t>(s[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 != 0) throw Error("encoding/hex: odd length hex string");
  return out;
}

// The length must match exactly; upper-case digits fail.
bool isLowerHex(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace murkle
