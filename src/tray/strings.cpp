/*
 * Byte-level ASCII and UTF-8 helpers the tray's messages are built with. None of them fully decode
 * UTF-8. The code-point functions treat every byte not of the form 10xxxxxx as the start of a
 * character, so stray bytes count one each. The white-space tests cover ASCII only.
 */
#include "tray/strings.h"

#include "base/bytes.h"

namespace murkle::tray {

namespace {

// Only the six ASCII white-space bytes; non-ASCII spaces are kept by trimSpace and make isBlank
// false.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// True for bytes 0x80–0xBF, the UTF-8 continuation bytes; ASCII and lead bytes fail the test.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// An all-space text lets b reach e, which gives an empty string.
std::string trimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// An empty text counts as blank.
bool isBlank(std::string_view text) {
  for (char c : text) {
    if (!isSpace(c)) return false;
  }
  return true;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The size check avoids both copies when the lengths differ. Lower-casing never changes length, so
// equal sizes are needed anyway.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// Scanning resumes after each match, so matches never overlap and an inserted `to` is never
// rescanned. For example, replacing "aa" with "a" in "aaaa" gives "aa".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// A trailing line feed adds a final empty piece: "a\n" gives "a" and "". CR bytes are kept.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      return lines;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Joins from index first on; a first at or past the end gives an empty string.
std::string joinLines(const std::vector<std::string>& lines, size_t first, std::string_view sep) {
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.append(sep);
    out.append(lines[i]);
  }
  return out;
}

size_t codePointCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if (!isContinuation(c)) ++n;
  }
  return n;
}

// Stops at the lead byte of code point n+1, so code point n keeps all its continuation bytes. A
// text with n or fewer code points is returned whole.
std::string firstCodePoints(std::string_view text, size_t n) {
  size_t seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if (!isContinuation(text[i])) {
      if (seen == n) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, i));
}

// Walks back to the lead byte of the nth code point from the end and keeps everything after it.
// With fewer code points, i reaches 0 and the whole text is returned.
std::string lastCodePoints(std::string_view text, size_t n) {
  if (n == 0) return {};
  size_t seen = 0, i = text.size();
  while (i > 0) {
    --i;
    if (!isContinuation(text[i]) && ++seen == n) break;
  }
  return std::string(text.substr(i));
}

// Zeroes all size() bytes first, then empties the string.
void secureWipe(std::string& secret) {
  secureZero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace murkle::tray
