#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/error.h"

namespace murkle {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Quotes a duration text for an error message: ASCII as is (with " and \ escaped),
// every other byte as \xNN, so the message stays one readable line.
std::string quoteForMessage(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) { return Error("time: invalid duration " + quoteForMessage(orig)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;  // micro sign, Greek mu
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Writes the digits of v / 10^prec after the point, without trailing zeros (and
// without the point when the fraction is zero); returns v / 10^prec.
uint64_t appendFraction(std::string& reversed, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) reversed += '.';
  return v;
}

void appendInt(std::string& reversed, uint64_t v) {
  do {
    reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::chrono::nanoseconds parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) throw invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) throw invalid(orig);

    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) throw invalid(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) throw invalid(orig);
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits are dropped, not an error.
    uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      hasFrac = j > 0;
      s.remove_prefix(j);
    }
    if (!hasWhole && !hasFrac) throw invalid(orig);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) throw Error("time: missing unit in duration " + quoteForMessage(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      throw Error("time: unknown unit " + quoteForMessage(unitText) + " in duration " + quoteForMessage(orig));
    }

    if (whole > kMaxMagnitude / unit) throw invalid(orig);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // A double keeps nanosecond accuracy here: the fraction of one hour is below 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) throw invalid(orig);
    }
    total += v;
    if (total > kMaxMagnitude) throw invalid(orig);
  }

  if (negative) {
    // total may be exactly 2^63, which only the negative side can hold.
    return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw invalid(orig);
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  // Built backwards, then reversed; the micro sign is pushed as its reversed bytes.
  std::string r;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    r += 's';
    int prec;
    if (u < 1'000) {
      prec = 0;
      r += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      r += "\xB5\xC2";
    } else {
      prec = 6;
      r += 'm';
    }
    u = appendFraction(r, u, prec);
    appendInt(r, u);
  } else {
    r += 's';
    u = appendFraction(r, u, 9);
    appendInt(r, u % 60);
    u /= 60;
    if (u > 0) {
      r += 'm';
      appendInt(r, u % 60);
      u /= 60;
      if (u > 0) {
        r += 'h';
        appendInt(r, u);
      }
    }
  }
  if (negative) r += '-';
  return std::string(r.rbegin(), r.rend());
}

}  // namespace murkle
