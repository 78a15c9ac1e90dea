/*
 * Implements the device-trust commands: issuing an enrollment token, listing devices, revoking one
 * and approving a pending one. Each command parses its flags, loads this computer's saved config
 * and talks to the server through a device client built from it. Approve also loads the local
 * master key and seals it to the pending device's wrap public key. Each JSON form prints one
 * indented object.
 */
#include "account/trust.h"

#include "account/common.h"
#include "account/text.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/quote.h"
#include "config/config.h"
#include "crypto/keystore.h"
#include "crypto/wrap_key.h"

namespace murkle::account {

namespace {

// --device-id, or else the first positional argument; trimmed and parsed.
Uuid deviceIdArgument(const FlagSet& fs, const std::string& flagValue, const char* command) {
  // The flag wins over a positional argument; fs.arg(0) supplies the first positional one when the
  // flag is empty.
  std::string raw = flagValue.empty() ? fs.arg(0) : flagValue;
  if (raw.empty())
    throw errorf("device-id is required (murkle-syncd {} --device-id <uuid>)", command);
  // Spaces around a pasted id are trimmed before parsing. A malformed id is reported under the
  // context "invalid device-id".
  return wrapErrors("invalid device-id", [&] { return Uuid::parse(trimSpace(raw)); });
}

void printJson(Io& io, const Json& j) { io.out << dumpIndented(j) << "\n"; }

}  // namespace

void cmdEnrollToken(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("enroll-token", ErrorMode::ExitOnError, io.err);
  auto& asJson = fs.boolFlag("json", false, "print a machine-readable JSON report {token, expires_in, server_url}");
  fs.parse(args);

  // Needs the saved config. The printed join command reuses its server URL, so the new device
  // contacts the same server.
  config::Config cfg = config::loadConfig();
  api::Client client = deviceClient(cfg);
  api::EnrollmentTokenResp tok = client.IssueEnrollmentToken();
  // JSON mode prints only the report and skips the instructions for people.
  if (asJson) {
    Json j = Json::object();
    j["token"] = tok.enrollmentToken;
    j["expires_in"] = tok.expiresIn;
    j["server_url"] = cfg.ServerURL;
    printJson(io, j);
    return;
  }
  io.out << fmt::format("Enrollment token (valid for {} seconds):\n\n", tok.expiresIn);
  io.out << fmt::format("    {}\n\n", tok.enrollmentToken);
  io.out << "On the NEW device, run:\n";
  io.out << fmt::format("    murkle-syncd join --server {} --token {}\n", cfg.ServerURL, tok.enrollmentToken);
}

Json devicesReport(const api::AccountMeResp& me, const Uuid& thisDevice) {
  Json j = Json::object();
  Json account = Json::object();
  account["email"] = me.user.email;
  account["plan"] = me.user.plan;
  account["storage_used_bytes"] = me.storage.usedBytes;
  j["account"] = std::move(account);
  // A nil id, as on a computer not yet enrolled, leaves the key out rather than writing a nil
  // UUID.
  if (!thisDevice.isNil()) j["this_device_id"] = thisDevice.str();
  Json devices = Json::array();
  for (const api::AccountDevice& d : me.devices) {
    Json dj = Json::object();
    dj["id"] = d.id.str();
    dj["name"] = d.name;
    dj["status"] = d.status;
    // last_seen_at is left out, rather than set to null, for a device never seen. Times use RFC
    // 3339 with nanoseconds.
    if (d.lastSeenAt) dj["last_seen_at"] = d.lastSeenAt->rfc3339Nano();
    dj["created_at"] = d.createdAt.rfc3339Nano();
    // True for the entry whose id matches the id passed in, which cmdDevices takes from the
    // config's DeviceID.
    dj["this_device"] = d.id == thisDevice;
    devices.push_back(std::move(dj));
  }
  j["devices"] = std::move(devices);
  return j;
}

void cmdDevices(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("devices", ErrorMode::ExitOnError, io.err);
  auto& asJson = fs.boolFlag("json", false, "print a machine-readable JSON device list for the tray");
  fs.parse(args);

  config::Config cfg = config::loadConfig();
  api::Client client = deviceClient(cfg);
  api::AccountMeResp me = client.AccountMe();
  if (asJson) {
    // The same report that devicesReport builds. The text table below shows the same data for
    // people.
    printJson(io, devicesReport(me, cfg.DeviceID));
    return;
  }
  io.out << fmt::format("Account: {} (plan={}, storage_used={} bytes)\n\n", me.user.email, me.user.plan,
                        me.storage.usedBytes);
  if (me.devices.empty()) {
    io.out << "(no devices)\n";
    return;
  }
  // A UUID's 36 characters fit the 38-wide column. Last-seen times here use plain RFC 3339, unlike
  // the nanosecond form in the JSON report.
  io.out << fmt::format("{:<38}  {:<8}  {:<20}  {}\n", "DEVICE ID", "STATUS", "LAST SEEN", "NAME");
  for (const api::AccountDevice& d : me.devices) {
    std::string seen = d.lastSeenAt ? d.lastSeenAt->rfc3339() : "never";
    io.out << fmt::format("{:<38}  {:<8}  {:<20}  {}{}\n", d.id.str(), d.status, seen, d.name,
                          d.id == cfg.DeviceID ? "  (this device)" : "");
  }
}

void cmdRevoke(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("revoke", ErrorMode::ExitOnError, io.err);
  auto& idFlag = fs.stringFlag("device-id", "", "id of the device to revoke");
  fs.parse(args);
  Uuid id = deviceIdArgument(fs, idFlag, "revoke");

  config::Config cfg = config::loadConfig();
  api::Client client = deviceClient(cfg);
  wrapErrors("revoke device", [&] { client.RevokeDevice(id); });
  // Revoking this computer's own id is allowed, and the message warns that this device will stop
  // syncing as well.
  if (id == cfg.DeviceID)
    io.out << fmt::format("Revoked {} \u2014 THIS device. It will stop syncing on its next request.\n", id.str());
  else
    io.out << fmt::format("Revoked device {}. It can no longer sync.\n", id.str());
}

void cmdApprove(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("approve", ErrorMode::ExitOnError, io.err);
  auto& idFlag = fs.stringFlag("device-id", "", "id of the pending device to approve");
  fs.parse(args);
  Uuid id = deviceIdArgument(fs, idFlag, "approve");

  config::Config cfg = config::loadConfig();
  api::Client client = deviceClient(cfg);
  // The master key is loaded before any network call and zeroed when the command ends, whether it
  // succeeds or throws.
  Bytes masterKey = crypto::loadMasterKey();
  struct Zero {
    Bytes& b;
    ~Zero() { secureZero(b); }
  } zeroMasterKey{masterKey};

  api::DeviceStatusResp st = wrapErrors("look up pending device", [&] { return client.DeviceStatus(id); });
  // Any status other than "pending" is refused before anything is sealed or sent.
  if (st.status != "pending")
    throw errorf("device {} is {}, not pending \u2014 nothing to approve", id.str(), goQuote(st.status));
  // Without the wrap public key the new device supplied, there is nothing to seal the master key
  // to.
  if (st.wrapPublicKey.empty())
    throw errorf("pending device {} has no wrap public key; cannot seal the master key", id.str());
  // The wrap public key read from the status is the one the key is sealed to, and the same key is
  // sent back beside the sealed master key.
  Bytes sealed = crypto::sealForWrapKey(st.wrapPublicKey, masterKey);
  wrapErrors("approve device", [&] { client.ApproveDevice(base64Std(sealed), st.wrapPublicKey, id); });
  io.out << fmt::format("Approved device {}. It can now unseal the account master key.\n", id.str());
}

}  // namespace murkle::account
