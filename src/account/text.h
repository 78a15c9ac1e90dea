#pragma once
// Small text rules shared by the account commands.

#include <string>
#include <string_view>

namespace murkle::account {

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
// Simple Unicode lower-case mapping of each code point; bytes that are not valid
// UTF-8 are kept as they are.
std::string toLower(std::string_view s);
// A server URL without its trailing "/" characters.
std::string trimTrailingSlashes(std::string_view s);

// Overwrites a secret held in a string before it is dropped.
void wipe(std::string& secret);

}  // namespace murkle::account
