/*
 * Helpers for the account commands: they pick an API error code out of a wrapped error, build a
 * signed device client from the saved config and device key, stop a second init over an enrolled
 * config, and word the help and warning texts.
 */
#include "account/common.h"

#include "base/error.h"
#include "crypto/keystore.h"

namespace murkle::account {

bool hasApiCode(const std::exception& e, std::string_view code) {
  // Only exceptions of type Error can carry an ApiError, so any other exception, and an Error with
  // no ApiError found inside it, gives false.
  const auto* err = dynamic_cast<const Error*>(&e);
  if (err == nullptr) return false;
  const auto* apiErr = err->find<api::ApiError>();
  return apiErr != nullptr && apiErr->code() == code;
}

api::Client deviceClient(const config::Config& cfg) {
  return api::Client(cfg.ServerURL, cfg.DeviceID, crypto::loadDeviceKey());
}

void refuseEnrolledConfig() {
  config::Config existing;
  // A config that fails to load for any reason counts as not enrolled, so init may go on. A loaded
  // config with a nil DeviceID passes as well.
  try {
    existing = config::loadConfig();
  } catch (const std::exception&) {
    return;
  }
  if (!existing.DeviceID.isNil()) {
    throw errorf("config already exists (device_id={}); pass --force to re-init", existing.DeviceID.str());
  }
}

void warnSecretFlag(Io& io, std::string_view flag, std::string_view what) {
  io.err << "warn: " << flag << " puts the " << what
         << " where other programs on this computer can read it; prefer the prompt\n";
}

std::string serverFlagHelp() {
  return fmt::format("API base URL (e.g. {})", config::kDefaultServerURL);
}

}  // namespace murkle::account
