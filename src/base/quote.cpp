/*
 * Renders text as a double-quoted literal by walking it one UTF-8 sequence at a time. decode
 * yields a code point and its byte width, reporting each bad byte on its own. Each code point is
 * then copied as its original bytes, backslash-escaped, or written as a hex escape sized by its
 * value. isPrintable makes the copy decision from utf8proc's general categories.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include <cstdint>

namespace murkle {
namespace {

// Above U+10FFFF, so it can never collide with a decoded code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point; invalid, overlong, surrogate or out-of-range sequences
// decode as kInvalid with width 1, so each bad byte is shown on its own.
char32_t decode(std::string_view s, size_t& width) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut off at the end of the text decode as invalid instead of
  // reading past it.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  width = 1;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  // Lead bytes C0 and C1 are excluded because they could only form overlong two-byte encodings.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Example: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to U+D800,
    // a surrogate. Both return invalid with width still 1.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
    width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                 (b(3) & 0x3F);
    // Example: F4 90 80 80 decodes to 0x110000, past the Unicode range, so it is invalid.
    if (r < 0x10000 || r > 0x10FFFF) return kInvalid;
    width = 4;
    return r;
  }
  return kInvalid;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t r) {
  // ASCII is decided directly: 0x20 through 0x7E print, while control characters and DEL do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes the most significant nibble first. Example: v=0x1F with 2 digits uses shifts 4 and 0
  // and gives "1f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    size_t width = 1;
    const char32_t r = decode(text, width);
    if (r == kInvalid) {
      out += "\\x";
      // Only the first byte is escaped; width stays 1, so the next pass starts at the following
      // byte.
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      // The original bytes are copied, which for a valid sequence are its encoding.
      out.append(text.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace murkle
