#pragma once
// The murkle-server command line: serve (the default) and the operator commands
// "totp enable --email E" and "totp disable --email E".

#include <string>
#include <vector>

#include "base/io.h"

namespace murkle::server {

// Runs the command and returns the process exit status.
int serverMain(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::server
