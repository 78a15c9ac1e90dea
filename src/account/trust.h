#pragma once
// Trusted-device enrollment: a trusted device mints a one-time token, the new device
// joins with it and waits, a trusted device approves it by sealing the master key to
// the new device's wrap key. Also the device list and revocation.

#include <chrono>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/bytes.h"
#include "base/io.h"
#include "base/json.h"
#include "base/uuid.h"

namespace murkle::account {

void cmdEnrollToken(const std::vector<std::string>& args, Io& io);
void cmdJoin(const std::vector<std::string>& args, Io& io);
void cmdApprove(const std::vector<std::string>& args, Io& io);
void cmdDevices(const std::vector<std::string>& args, Io& io);
void cmdRevoke(const std::vector<std::string>& args, Io& io);

// The `devices --json` report: the account, this device's id (left out when nil) and
// every device in the server's order, this one flagged.
Json devicesReport(const api::AccountMeResp& me, const Uuid& thisDevice);

// Polls the new device's status every pollInterval until it is approved (returns the
// unsealed 32-byte master key), revoked, or the timeout has passed. The first poll is
// made at once; a timeout of zero still polls once.
Bytes waitForApproval(const api::Client& client, const Bytes& wrapPublicKey, const Bytes& wrapPrivateKey,
                      const Uuid& deviceId, std::chrono::nanoseconds timeout,
                      std::chrono::nanoseconds pollInterval = std::chrono::seconds(3));

}  // namespace murkle::account
