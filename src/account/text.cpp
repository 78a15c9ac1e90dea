/*
 * Small UTF-8 text helpers built on utf8proc: trimming Unicode white space, simple lower-casing,
 * dropping trailing slashes and wiping secret strings. Invalid UTF-8 is never rejected. Trimming
 * stops at it, and lower-casing copies it byte by byte.
 */
#include "account/text.h"

#include <utf8proc.h>

#include "base/bytes.h"

namespace murkle::account {

namespace {

// A fixed set of white-space code points: the ASCII controls and space, NEL, no-break space, the
// U+2000..U+200A range and a few other separators.
bool isUnicodeSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at i; returns its length, or 0 for invalid UTF-8.
size_t decodeAt(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // utf8proc_iterate returns a negative error code for bad input; mapping that to 0 gives callers
  // a single value to test.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, begin, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    size_t start = end - 1;
    // Continuation bytes have the form 10xxxxxx. The walk stops at begin or after three steps
    // back, so a long run of them is not scanned further.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    utf8proc_int32_t cp;
    // Decoding only the prefix up to end, together with the length check, stops the trim unless a
    // whole code point ends exactly at end. A malformed tail therefore stays in place and is never
    // cut through.
    size_t n = decodeAt(s.substr(0, end), start, cp);
    if (n != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, i, cp);
    if (n == 0) {
      // An invalid byte is copied unchanged, and decoding resumes at the next byte.
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += n;
  }
  return out;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void wipe(std::string& secret) {
  // clear() alone only resets the size and leaves the bytes in the buffer, so they are zeroed
  // first.
  if (!secret.empty()) secureZero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace murkle::account
