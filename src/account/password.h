#pragma once
// `password`: changes the account password by re-wrapping the unchanged master key;
// `gc`: deletes orphaned encrypted objects in storage.

#include <string>
#include <vector>

#include "api/client.h"
#include "base/bytes.h"
#include "base/io.h"
#include "config/config.h"

namespace murkle::account {

void cmdPasswordChange(const std::vector<std::string>& args, Io& io);
void cmdGcStorage(const std::vector<std::string>& args, Io& io);

// Shared mode: proves the current password, re-wraps the master key under the new one
// and completes the account's change. Returns the unwrapped master key.
Bytes changePasswordCoordinated(const api::Client& client, const config::Config& cfg, const std::string& current,
                                const std::string& next, const std::string& totp);

// Keep-separate mode: stages the re-wrap of this device's own space key, which a
// shared-mode device's change then completes. Writes nothing locally.
void stageIndependentPasswordChange(const api::Client& client, const config::Config& cfg,
                                    const std::string& current, const std::string& next, const std::string& totp,
                                    const Bytes& masterKey);

}  // namespace murkle::account
