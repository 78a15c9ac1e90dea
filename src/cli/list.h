#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace murkle::cli {

// `list`: one line per tracked file (path, size, file id), sorted by path, or
// "(no files tracked yet)". Arguments are ignored.
void cmdList(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::cli
