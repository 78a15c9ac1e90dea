#pragma once
// Writing the files of a new enrollment: device.key, wrap.key (join only),
// master.key, config.json and a fresh state.json, in that order (the sealed key files
// are sealed under the device key, so it goes first).
//
// The set is written as a whole or not at all: when any write fails, every file of the
// set gets its previous content back (or is removed when it did not exist), so a
// failed `init --force` or `join --force` never leaves the old enrollment's files
// mixed with the new one's.

#include <optional>

#include "base/bytes.h"
#include "config/config.h"

namespace murkle::account {

struct NewEnrollment {
  Bytes deviceKey;             // 64-byte Ed25519 private key
  std::optional<Bytes> wrapKey;  // 32-byte X25519 private key of a joined device
  Bytes masterKey;             // 32 bytes
  config::Config config;
};

// Errors are those of the failing write, unchanged.
void saveEnrollment(const NewEnrollment& e);

}  // namespace murkle::account
