#pragma once
// `init`: turns a fresh installation into an enrolled device, in coordinated mode
// (sharing the account's master key) or independent mode (a sealed space of its own).

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "config/config.h"

namespace murkle::account {

void cmdInit(const std::vector<std::string>& args, Io& io);

// The --mode value lower-cased and trimmed; empty means "coordinated". Error:
// "invalid --mode %q: must be 'coordinated' or 'independent'".
std::string parseMode(std::string_view raw);

// One folder per "local=prefix" value, split at the first "=" and trimmed; the first
// is primary. Errors: "--folder %q must be in local=prefix form",
// "--folder %q must supply both a local path and a prefix".
std::vector<config::SyncFolder> toSyncFolders(const std::vector<std::string>& values);

}  // namespace murkle::account
