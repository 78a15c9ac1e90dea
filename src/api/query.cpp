/*
 * Builds the escaped query text that API paths carry; deltaQuery joins its pairs with '&' and
 * escapes every value through queryEscape.
 */
#include "api/query.h"

#include <fmt/format.h>

namespace murkle::api {

// For example, "a b/c" becomes "a+b%2Fc"; bytes are read unsigned, so 0xC3 becomes "%C3", high
// nibble first.
std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string deltaQuery(const Time& since, std::string_view cursor, int limit) {
  std::string q;
  auto add = [&q](std::string_view key, std::string_view value) {
    if (!q.empty()) q += '&';
    q += key;
    q += '=';
    q += queryEscape(value);
  };
  if (!cursor.empty()) add("after", cursor);
  if (limit > 0) add("limit", std::to_string(limit));
  add("since", since.utc().rfc3339Nano());
  return q;
}

}  // namespace murkle::api
