#pragma once
// UTF-8 validity of byte strings (file names and paths are bytes on this system).

#include <string>
#include <string_view>

namespace murkle {

// True when every byte of s belongs to a well-formed UTF-8 sequence.
bool isValidUtf8(std::string_view s);

// Unicode case folding after composition (NFC), for comparing names without regard to
// case. Text that is not valid UTF-8 is returned unchanged.
std::string foldCase(std::string_view s);

}  // namespace murkle
