#pragma once
// Small text rules shared by the account commands.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

// Wipes the given strings when the scope ends, however it ends.
class WipeOnExit {
 public:
  WipeOnExit(std::initializer_list<std::string*> secrets) : secrets_(secrets) {}
  ~WipeOnExit() {
    for (std::string* s : secrets_) wipe(*s);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string*> secrets_;
};

}  // namespace murkle::account
