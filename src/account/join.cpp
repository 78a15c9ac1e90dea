// `join`: enrolls this device with a one-time token, waits for a trusted device to
// approve it, and only then writes its keys and configuration.

#include <thread>

#include "account/common.h"
#include "account/console_input.h"
#include "account/enrollment_files.h"
#include "account/text.h"
#include "account/trust.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/paths.h"
#include "crypto/envelope.h"
#include "crypto/keystore.h"
#include "crypto/wrap_key.h"
#include "platform/dirs.h"

namespace murkle::account {

// Polls DeviceStatus until the device is active or revoked, or the deadline passes. An active
// device must carry a base64 sealed master key, which is opened with this device's wrap key pair
// and must be kMasterKeySize bytes. The deadline is checked only after a poll, so a zero timeout
// still polls once. A status that arrives after the deadline but before the check still succeeds.
Bytes waitForApproval(const api::Client& client, const Bytes& wrapPublicKey, const Bytes& wrapPrivateKey,
                      const Uuid& deviceId, std::chrono::nanoseconds timeout, std::chrono::nanoseconds pollInterval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    api::DeviceStatusResp st = wrapErrors("poll device status", [&] { return client.DeviceStatus(deviceId); });
    if (st.status == "active") {
      if (st.wrappedMasterKey.empty()) throw Error("device active but no sealed master key was delivered");
      Bytes sealed = wrapErrors("decode sealed master key", [&] { return decodeBase64Std(st.wrappedMasterKey); });
      Bytes masterKey = crypto::openWrappedMasterKey(wrapPublicKey, wrapPrivateKey, sealed);
      // The wrong-length key is wiped before the error is thrown, so its bytes do not outlive the
      // failure.
      if (masterKey.size() != crypto::kMasterKeySize) {
        size_t got = masterKey.size();
        secureZero(masterKey);
        throw errorf("unsealed master key has wrong length: got {} want {}", got, crypto::kMasterKeySize);
      }
      return masterKey;
    }
    if (st.status == "revoked") throw Error("device was revoked before it could be approved");
    // The loop runs poll, check, sleep. The last sleep can therefore end up to one poll interval
    // past the deadline, and a final poll is made before giving up.
    if (std::chrono::steady_clock::now() > deadline)
      throw errorf("timed out waiting for approval after {}", formatDuration(timeout));
    std::this_thread::sleep_for(pollInterval);
  }
}

void cmdJoin(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("join", ErrorMode::ExitOnError, io.err);
  auto& serverFlag = fs.stringFlag("server", "", serverFlagHelp());
  auto& tokenFlag = fs.stringFlag("token", "", "one-time enrollment token from a trusted device");
  auto& nameFlag = fs.stringFlag("device-name", "", "human-readable device name");
  auto& emailFlag = fs.stringFlag("email", "", "account email (optional, for local display only)");
  auto& syncRootFlag = fs.stringFlag("sync-root", "", "local sync directory (default: ~/Murkle)");
  auto& force = fs.boolFlag("force", false, "overwrite existing config + keys");
  auto& timeout = fs.durationFlag("timeout", std::chrono::minutes(5), "how long to wait for approval");
  fs.parse(args);

  // Without --force, an already enrolled configuration stops the command before any prompt or key
  // generation.
  if (!force) refuseEnrolledConfig();

  config::Config cfg = config::defaultConfig();
  if (!syncRootFlag.empty()) cfg.SyncRoot = syncRootFlag;

  std::string server = serverFlag;
  if (server.empty()) server = prompt(io, "Server URL", config::defaultConfig().ServerURL);
  cfg.ServerURL = trimTrailingSlashes(server);

  // The email is optional and only shown locally; when it is empty, it is taken from AccountMe
  // after approval.
  cfg.Email = toLower(trimSpace(emailFlag));

  std::string token = tokenFlag;
  if (token.empty()) token = prompt(io, "Enrollment token");
  token = trimSpace(token);
  if (token.empty()) throw Error("enrollment token is required");

  std::string name = nameFlag;
  if (name.empty()) {
    std::string host;
    try {
      // A failed host lookup only leaves the prompt without a default.
      host = platform::hostName();
    } catch (const std::exception&) {
    }
    name = prompt(io, "Device name", host);
  }
  cfg.DeviceName = trimSpace(name);
  if (cfg.DeviceName.empty()) throw Error("device name is required");

  crypto::DeviceKeyPair device = crypto::generateDeviceKey();
  // The public half of this pair is sent with the enrollment, and the sealed master key delivered
  // later is opened with the private half.
  crypto::WrapKeyPair wrap = crypto::generateWrapKey();

  api::Client client(cfg.ServerURL, Uuid(), device.privateKey);
  // This enrollment sends the one-time token and the device's public keys; no password is
  // involved.
  api::EnrollResp resp = wrapErrors("enroll", [&] {
    return client.EnrollTrusted(cfg.DeviceName, base64Std(device.publicKey), token, base64Std(wrap.publicKey));
  });
  cfg.DeviceID = resp.deviceId;
  // The status polls and AccountMe must be signed as the enrolled device, so the client is rebuilt
  // with its id.
  client = api::Client(cfg.ServerURL, resp.deviceId, device.privateKey);
  io.out << fmt::format("Enrolled device {} (device_id={}, status={})\n", goQuote(cfg.DeviceName),
                        resp.deviceId.str(), resp.status);
  io.out << "\nApprove this device from an existing, trusted device:\n";
  io.out << fmt::format("    murkle-syncd approve --device-id {}\n", resp.deviceId.str());
  io.out << "\nWaiting for approval...\n";
  // The flush makes the approval instructions visible before the blocking wait begins.
  io.out.flush();

  // No poll interval is passed here, so the parameter's default applies.
  Bytes masterKey = waitForApproval(client, wrap.publicKey, wrap.privateKey, resp.deviceId, timeout);

  api::AccountMeResp me = wrapErrors("fetch account after approval", [&] { return client.AccountMe(); });
  cfg.UserID = me.user.id;
  if (cfg.Email.empty()) cfg.Email = me.user.email;

  // Files are written only after approval; the wrap private key is saved too, because join
  // enrolled with it.
  saveEnrollment(NewEnrollment{device.privateKey, wrap.privateKey, masterKey, cfg});
  secureZero(masterKey);

  std::string dir;
  try {
    // A configuration directory that cannot be determined prints as empty rather than failing
    // after setup has succeeded.
    dir = config::configDir();
  } catch (const std::exception&) {
  }
  io.out << fmt::format("\nApproved \u2014 master key received. Setup complete.\n  config dir: {}\n  sync root:  {}\n",
                        dir, cfg.SyncRoot);
  io.out << "\nNext: run `murkle-syncd daemon` (or `murkle-syncd sync` for a one-shot pass).\n";
}

}  // namespace murkle::account
