#pragma once
// `folders` lists the sync folders; `folders add` binds one more local directory to a
// new cloud prefix.

#include <string>
#include <vector>

#include "base/io.h"

namespace murkle::cli {

void cmdFolders(const std::vector<std::string>& args, Io& io);
void cmdFoldersAdd(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::cli
