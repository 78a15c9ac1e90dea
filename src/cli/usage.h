#pragma once
// The program's usage text: what the commands are and how they are called.

#include <ostream>
#include <string_view>

namespace murkle::cli {

std::string_view usageText();
// Writes the usage text; the entry point sends it to standard error.
void printUsage(std::ostream& err);

}  // namespace murkle::cli
