/*
 * Builds the two canonical forms of a path with utf8proc. Pure-ASCII input takes a fast path that
 * only rewrites backslashes (and, for the hash form, lower-cases A–Z). Other input is first made
 * valid UTF-8 with backslashes turned into slashes, then composed to NFC. For the hash form, each
 * code point of that result is then lower-cased and re-encoded.
 */
#include "config/canonical.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "base/error.h"

namespace murkle::config {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A string is ASCII when no byte is 0x80 or above; an empty string counts as ASCII.
bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Valid UTF-8 with backslashes turned into slashes; invalid bytes become U+FFFD.
std::string sanitizedWithSlashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Each invalid byte is replaced on its own and the scan resumes one byte later; for example
    // "a\xFFb" becomes "a", U+FFFD, "b".
    if (n <= 0) {
      out += kReplacement;
      n = 1;
    } else if (cp == '\\') {
      out += '/';
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

// STABLE|COMPOSE makes utf8proc_map produce NFC into a buffer it allocates. The unique_ptr frees
// that buffer on both the return and the throw.
std::string nfc(const std::string& valid) {
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &dst,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
  // The input was sanitised, so the only possible failure is running out of memory.
  if (n < 0) throw errorf("normalize path: {}", utf8proc_errmsg(n));
  return std::string(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

// Matches the ASCII fast path of canonicalPath plus case folding; for example "Docs\A.TXT" becomes
// "docs/a.txt".
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  // ASCII is already in NFC; only the separators can change.
  if (isAscii(path)) {
    std::string out(path);
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
    return out;
  }
  return nfc(sanitizedWithSlashes(path));
}

std::string canonicalForHash(std::string_view path) {
  // ASCII and non-ASCII input reach the same result for ASCII letters, since the simple lower-case
  // mapping of A–Z is a–z.
  if (isAscii(path)) return lowerAscii(path);
  std::string display = canonicalPath(path);
  std::string out;
  out.reserve(display.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(display.data());
  auto left = static_cast<utf8proc_ssize_t>(display.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) throw Error("lower-case path: invalid UTF-8 after normalising");
    utf8proc_uint8_t buf[4];
    // A lower-cased code point can encode to a different number of bytes, so out grows by m and
    // not by n.
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace murkle::config
