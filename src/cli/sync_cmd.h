#pragma once
// `sync`: one push+pull pass in the foreground (`sync reset` is routed to its own
// command).

#include <ostream>
#include <string>
#include <vector>

#include "base/io.h"

namespace murkle::cli {

void cmdSync(const std::vector<std::string>& args, Io& io);

// The sync usage text.
void printSyncUsage(std::ostream& err);

}  // namespace murkle::cli
