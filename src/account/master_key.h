#pragma once
// Obtaining the master key during account setup: unwrapping the account's key with
// the password, creating it on the first coordinated device (with its recovery
// codes), or creating the sealed space key of an independent device.

#include <string>
#include <vector>

#include "api/client.h"
#include "base/bytes.h"
#include "base/io.h"
#include "config/config.h"

namespace murkle::account {

struct UnwrappedKey {
  Bytes masterKey;
  Bytes authKey;  // the account auth key of the password
};

struct ResolvedMasterKey {
  Bytes masterKey;
  bool created = false;
  Bytes authKey;
};

// Opens the password-wrapped master key of the account whose master-key salt (base64)
// is given. The server's refusal of the auth key is thrown as it comes (so callers
// can read its code); local failures are "decode master key salt: …",
// "decode wrapped master key: …", "unwrap master key (wrong password?): …",
// "unwrapped master key has wrong length: got N want 32".
UnwrappedKey fetchAndUnwrap(const api::Client& client, Io& io, const std::string& email,
                            const std::string& password, const std::string& saltB64,
                            const std::string& totp);

// The coordinated master key: the account's own, or a new one when the account has
// none yet (the server refuses the auth key with AUTH_FAILED until one exists).
ResolvedMasterKey resolveMasterKey(const api::Client& client, Io& io, const std::string& email,
                                   const std::string& password, const std::string& totp);

// Ten recovery codes wrapping the master key, uploaded first and printed only after
// the server accepted them.
void setupRecoveryCodes(const api::Client& client, Io& io, const std::string& email,
                        const Bytes& masterKey, const Bytes& authKey);

// The block the tray cuts out of the output, from "=== RECOVERY CODES" to the rule.
void printRecoveryCodes(Io& io, const std::vector<std::string>& codes);

// Enrolls the device in independent mode and creates the master key of its own space.
// Sets the configuration's device id, mode and space id and rebuilds the client with
// the new device id (signed with deviceKey).
Bytes enrollIndependent(api::Client& client, Io& io, config::Config& cfg,
                        const Bytes& devicePublicKey, const Bytes& deviceKey,
                        const std::string& password, const std::string& totp);

}  // namespace murkle::account
