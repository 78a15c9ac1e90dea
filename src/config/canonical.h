#pragma once
// The two canonical forms of a cloud path. Devices of several systems write one path
// in different ways; the hash form is how the whole program decides that two
// spellings name one file.

#include <string>
#include <string_view>

namespace murkle::config {

// Display form: backslashes become slashes, then Unicode NFC. Letter case is kept.
// Bytes that are not part of valid UTF-8 each become U+FFFD first, so any input
// yields valid UTF-8.
std::string canonicalPath(std::string_view path);

// Hash form: the display form with each code point mapped by the simple,
// locale-independent Unicode lower-case mapping.
std::string canonicalForHash(std::string_view path);

}  // namespace murkle::config
