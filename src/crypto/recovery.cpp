/*
 * Generates, formats and normalises recovery codes and wraps or unwraps the master key under them.
 * Every key operation first passes the code through normalizeRecoveryCode, so a code typed in any
 * case or grouping derives the same HKDF wrap key and SHA-256 hash. Derived keys and normalised
 * copies are wiped on both normal and exception paths.
 */
#include "crypto/recovery.h"

#include <utf8proc.h>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/envelope.h"

namespace murkle::crypto {

namespace {

constexpr std::string_view kCodeWrapLabel = "wrap/v1";

// Calls fn with each code point of text mapped to upper case; a byte that is not
// part of valid UTF-8 counts as U+FFFD.
template <class Fn>
void forEachUpper(std::string_view text, Fn&& fn) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A negative return marks an invalid sequence; advancing one byte lets the walk resynchronise
    // instead of stopping.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    fn(utf8proc_toupper(cp));
    p += n;
    left -= n;
  }
}

void appendUtf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::vector<std::string> generateRecoveryCodes(size_t count) {
  std::vector<std::string> codes;
  codes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Bytes raw = wrapErrors("read random for recovery code", [] { return randomBytes(kRecoveryCodeBytes); });
    // 15 bytes are 120 bits, exactly 24 base32 characters of 5 bits each, so no padding arises.
    std::string plain = base32NoPad(raw);
    secureZero(raw);
    codes.push_back(formatRecoveryCode(plain));
    secureZero(plain.data(), plain.size());
  }
  return codes;
}

std::string formatRecoveryCode(std::string_view text) {
  std::string out;
  size_t inPiece = 0;
  forEachUpper(text, [&](utf8proc_int32_t cp) {
    // The dash is emitted before the 7th, 13th and 19th code point, never after the last, so 24
    // characters become four groups of six with no trailing dash.
    if (inPiece == 6) {
      out += '-';
      inPiece = 0;
    }
    appendUtf8(out, cp);
    ++inPiece;
  });
  return out;
}

std::string normalizeRecoveryCode(std::string_view text) {
  std::string out;
  forEachUpper(text, [&](utf8proc_int32_t cp) {
    // Lower-case letters survive as their upper case, while dashes, spaces and any other
    // characters are dropped; for example "abcd-ef 12" gives "ABCDEF12".
    if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) out += static_cast<char>(cp);
  });
  return out;
}

Bytes recoveryCodeWrapKey(std::string_view code) {
  std::string norm = normalizeRecoveryCode(code);
  ZeroOnExit zero(norm);
  return hkdfSha256(asBytes(norm), {}, kCodeWrapLabel, kKeySize);
}

Bytes recoveryCodeHash(std::string_view code) {
  std::string norm = normalizeRecoveryCode(code);
  ZeroOnExit zero(norm);
  return sha256(asBytes(norm));
}

Bytes wrapUnderCode(std::string_view code, ByteView masterKey) {
  if (masterKey.size() != kMasterKeySize) {
    throw errorf("master key must be {} bytes, got {}", kMasterKeySize, masterKey.size());
  }
  Bytes key = recoveryCodeWrapKey(code);
  try {
    Bytes out = aeadEncrypt(masterKey, key);
    secureZero(key);
    return out;
  } catch (...) {
    secureZero(key);
    throw;
  }
}

Bytes unwrapUnderCode(std::string_view code, ByteView envelope) {
  Bytes key = recoveryCodeWrapKey(code);
  Bytes master;
  try {
    // Any failure of aeadDecrypt is rethrown with this prefix, after the catch below wipes the
    // key.
    master = wrapErrors("unwrap with recovery code (wrong code?)", [&] { return aeadDecrypt(envelope, key); });
  } catch (...) {
    secureZero(key);
    throw;
  }
  secureZero(key);
  // The key is already wiped here; a recovered value of the wrong length is wiped too before the
  // error reports its size.
  if (master.size() != kMasterKeySize) {
    size_t got = master.size();
    secureZero(master);
    throw errorf("recovered master key has wrong length: got {} want {}", got, kMasterKeySize);
  }
  return master;
}

}  // namespace murkle::crypto
