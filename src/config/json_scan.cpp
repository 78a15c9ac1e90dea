/*
 * Parses a subset of JSON and reports each value to an nlohmann SAX handler, without building a
 * tree. The parse is a state machine: an explicit stack of open '{' and '[' plus the token kind
 * expected next, so nesting depth does not use the call stack. Done means exactly one value
 * followed only by whitespace. Stopped means the handler returned false. Unsupported covers
 * malformed text, fractions, exponents, integers that do not fit, bad escapes, raw control
 * characters and invalid UTF-8.
 */
#include "config/json_scan.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "base/utf8.h"

namespace murkle::config {

namespace {

// The scanner keeps views of the text and the handler, so both must outlive it; at_ is the read
// position and stack_ holds the open brackets.
class Scanner {
 public:
  Scanner(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax) : s_(text), sax_(sax) {}

  // Each loop turn reads one token for the current Expect state and then sets the next state. A
  // complete value always leads to CommaOrClose.
  ScanResult run() {
    enum class Expect { Value, KeyOrClose, ValueOrClose, Key, CommaOrClose };
    Expect expect = Expect::Value;
    std::string buf;
    for (;;) {
      skipSpace();
      if (expect == Expect::CommaOrClose) {
        // An empty stack means the top-level value is complete. Trailing non-space text, as in "1
        // 2", gives Unsupported.
        if (stack_.empty()) return at_ == s_.size() ? ScanResult::Done : ScanResult::Unsupported;
        if (at_ >= s_.size()) return ScanResult::Unsupported;
        char c = s_[at_++];
        if (c == ',') {
          // After a comma an object needs a key. So "[1,]" fails later as a number and
          // "{\"a\":1,}" fails as a key, both giving Unsupported.
          expect = stack_.back() == '{' ? Expect::Key : Expect::Value;
        } else if (c == '}' && stack_.back() == '{') {
          stack_.pop_back();
          if (!sax_.end_object()) return ScanResult::Stopped;
        } else if (c == ']' && stack_.back() == '[') {
          stack_.pop_back();
          if (!sax_.end_array()) return ScanResult::Stopped;
        } else {
          // A bracket that does not match, as in "[1}", is rejected.
          return ScanResult::Unsupported;
        }
        continue;
      }
      // This also covers empty or all-space input, which ends here as Unsupported.
      if (at_ >= s_.size()) return ScanResult::Unsupported;
      char c = s_[at_];
      // This branch handles the empty object "{}". The next one handles "[]" the same way.
      if (expect == Expect::KeyOrClose && c == '}') {
        ++at_;
        stack_.pop_back();
        if (!sax_.end_object()) return ScanResult::Stopped;
        expect = Expect::CommaOrClose;
        continue;
      }
      if (expect == Expect::ValueOrClose && c == ']') {
        ++at_;
        stack_.pop_back();
        if (!sax_.end_array()) return ScanResult::Stopped;
        expect = Expect::CommaOrClose;
        continue;
      }
      if (expect == Expect::KeyOrClose || expect == Expect::Key) {
        if (c != '"' || !scanString(buf)) return ScanResult::Unsupported;
        if (!sax_.key(buf)) return ScanResult::Stopped;
        skipSpace();
        if (at_ >= s_.size() || s_[at_] != ':') return ScanResult::Unsupported;
        ++at_;
        expect = Expect::Value;
        continue;
      }
      // A value.
      bool ok;
      switch (c) {
        case '{':
          ++at_;
          stack_.push_back('{');
          // The size -1 passed here is nlohmann's marker for an element count that is not known.
          if (!sax_.start_object(static_cast<std::size_t>(-1))) return ScanResult::Stopped;
          expect = Expect::KeyOrClose;
          continue;
        case '[':
          ++at_;
          stack_.push_back('[');
          if (!sax_.start_array(static_cast<std::size_t>(-1))) return ScanResult::Stopped;
          expect = Expect::ValueOrClose;
          continue;
        case '"':
          if (!scanString(buf)) return ScanResult::Unsupported;
          ok = sax_.string(buf);
          break;
        case 't':
          if (!literal("true")) return ScanResult::Unsupported;
          ok = sax_.boolean(true);
          break;
        case 'f':
          if (!literal("false")) return ScanResult::Unsupported;
          ok = sax_.boolean(false);
          break;
        case 'n':
          if (!literal("null")) return ScanResult::Unsupported;
          ok = sax_.null();
          break;
        default: {
          // Any other character falls to number(), which rejects anything that does not start with
          // a digit or '-'.
          int r = number();
          if (r < 0) return ScanResult::Unsupported;
          ok = r > 0;
          break;
        }
      }
      if (!ok) return ScanResult::Stopped;
      expect = Expect::CommaOrClose;
    }
  }

 private:
  void skipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }

  bool literal(std::string_view word) {
    // substr is clamped at the end of the text, so a cut-off "tru" fails to match. "trueX" matches
    // here and is then rejected as a missing comma.
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // 1: delivered, 0: the handler stopped, -1: not a plain integer.
  int number() {
    bool negative = at_ < s_.size() && s_[at_] == '-';
    if (negative) ++at_;
    size_t digits = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    size_t n = at_ - digits;
    // "0" and "-0" are accepted, while "01", "-" and an empty digit run are rejected.
    if (n == 0 || (n > 1 && s_[digits] == '0')) return -1;
    if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) return -1;
    uint64_t v = 0;
    for (size_t i = digits; i < at_; ++i) {
      auto d = static_cast<uint64_t>(s_[i] - '0');
      // Rejects the digit whenever v*10 + d would exceed the maximum. So 18446744073709551615 is
      // accepted and …616 is rejected.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return -1;
      v = v * 10 + d;
    }
    if (!negative) return sax_.number_unsigned(v) ? 1 : 0;
    constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    if (v > kMinMagnitude) return -1;
    // -9223372036854775808 has magnitude 2^63, which cannot be negated as an int64, so INT64_MIN
    // is used directly.
    int64_t neg = v == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return sax_.number_integer(neg) ? 1 : 0;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& out) {
    // Checks that four characters remain before reading, so at_ never passes the end.
    if (at_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(s_[at_++]);
      if (d < 0) return false;
      out = out << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  // A string starting at the opening quote, unescaped into out.
  bool scanString(std::string& out) {
    out.clear();
    ++at_;
    bool ascii = true;
    for (;;) {
      size_t run = at_;
      while (at_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) ascii = false;
        ++at_;
      }
      out.append(s_.data() + run, at_ - run);
      if (at_ >= s_.size() || static_cast<unsigned char>(s_[at_]) < 0x20) return false;
      if (s_[at_] == '"') {
        ++at_;
        return ascii || isValidUtf8(out);
      }
      ++at_;  // backslash
      if (at_ >= s_.size()) return false;
      char e = s_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (at_ + 2 > s_.size() || s_[at_] != '\\' || s_[at_ + 1] != 'u') return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8proc_uint8_t enc[4];
          utf8proc_ssize_t len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), enc);
          out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(len));
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view s_;
  nlohmann::json_sax<nlohmann::json>& sax_;
  size_t at_ = 0;
  std::vector<char> stack_;
};

}  // namespace

ScanResult scanJson(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax) {
  // A fresh Scanner on each call, so no position or stack carries over between calls.
  return Scanner(text, sax).run();
}

}  // namespace murkle::config
