#pragma once
// Pieces every account command shares.

#include <exception>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/io.h"
#include "config/config.h"

namespace murkle::account {

// True when the error, or any error it wraps, is the server's error record with
// this code.
bool hasApiCode(const std::exception& e, std::string_view code);

// The client of an enrolled device: the configured server URL (trailing "/" removed),
// the configured device id and the device key from device.key.
api::Client deviceClient(const config::Config& cfg);

// Fails with "config already exists (device_id=…); pass --force to re-init" when the
// configuration belongs to an enrolled device. A missing or unreadable configuration,
// or one with the nil device id, passes.
void refuseEnrolledConfig();

// A secret given as a flag sits in the process list and the shell history; say so
// once on standard error ("warn: --password puts the password where …").
void warnSecretFlag(Io& io, std::string_view flag, std::string_view what);

// The fixed help text of the --server flag of init, join and recover.
std::string serverFlagHelp();

}  // namespace murkle::account
