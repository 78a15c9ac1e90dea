#pragma once

#include <string_view>

#include "base/io.h"
#include "cli/commands.h"

namespace murkle::cli {

// The whole program: dispatches argv[1] to its command and returns the exit status.
// 0 success or help; 1 the command failed ("error: ..." on io.err); 2 no or unknown
// command word, or a bad flag of a command that ends the process on one.
int run(int argc, char** argv, Io& io);

// The handler of an exact, case-sensitive command word, or nullptr.
CommandHandler findCommand(std::string_view word);

}  // namespace murkle::cli
