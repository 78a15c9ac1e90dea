#pragma once
// UTF-8 validity of byte strings (file names and paths are bytes on this system).

#include <string_view>

namespace murkle {

// True when every byte of s belongs to a well-formed UTF-8 sequence.
bool isValidUtf8(std::string_view s);

}  // namespace murkle
