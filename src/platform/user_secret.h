#pragma once
// The per-user secret behind the device key's protection: 32 random bytes in
// $XDG_DATA_HOME/murkle/user-protect.key (0600, directory 0700), kept apart from the
// configuration directory so that a copy of that directory alone does not carry the
// device key. Only the user (and root) can read it, as with a per-user OS key store.

#include <string>

#include "base/bytes.h"

namespace murkle::platform {

constexpr size_t kUserSecretSize = 32;

// $XDG_DATA_HOME (or ~/.local/share) /murkle/user-protect.key.
std::string userSecretPath();

// Returns the secret; fails (with Sentinel::NotExist) when there is none yet.
Bytes loadUserSecret();

// Returns the secret, creating it on first use. The file appears complete or not at
// all (written under a temporary name, then hard-linked into place, which fails when
// it already exists), so two processes racing to create it end up with the same one.
// An existing file of the wrong length is an error and is never replaced: replacing
// it would make everything protected under it unreadable.
Bytes loadOrCreateUserSecret();

}  // namespace murkle::platform
