/*
 * Changes the account password and runs storage cleanup. A coordinated device proves the current
 * password, unwraps the account master key, rewraps it under the new password in a single
 * ChangePassword request, and then rewrites master.key locally. An independent device only stages
 * a rewrap of its own stored space key. cmdGcStorage asks the server to delete orphaned blobs, up
 * to a limit per pass. Each command loads the configuration and talks through the enrolled
 * device's client.
 */
#include "account/password.h"

#include "account/common.h"
#include "account/console_input.h"
#include "account/text.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "crypto/envelope.h"
#include "crypto/keystore.h"
#include "crypto/password_keys.h"

namespace murkle::account {

namespace {

// Both password paths derive their keys from the current password and the salt the server holds
// for the configured email; fetchContext names the step in errors.
crypto::PasswordKeys currentKeys(const api::Client& client, const config::Config& cfg, const std::string& current,
                                 const char* fetchContext) {
  std::string saltB64 = wrapErrors(fetchContext, [&] { return client.FetchMasterKeySalt(cfg.Email); });
  Bytes salt = wrapErrors("decode salt", [&] { return decodeBase64Std(saltB64); });
  return crypto::deriveKeys(current, salt);
}

}  // namespace

Bytes changePasswordCoordinated(const api::Client& client, const config::Config& cfg, const std::string& current,
                                const std::string& next, const std::string& totp) {
  crypto::PasswordKeys keys = currentKeys(client, cfg, current, "fetch master key salt");
  // Fetching the wrapped key doubles as the check of the current password, because the server must
  // accept the auth key derived from it.
  api::GetMasterKeyResp resp = wrapErrors(
      "verify current password", [&] { return client.FetchMasterKey(cfg.Email, base64Std(keys.authKey), totp); });
  Bytes wrapped = wrapErrors("decode wrapped master key", [&] { return decodeBase64Std(resp.wrappedMasterKey); });
  Bytes masterKey = wrapErrors("unwrap master key (wrong password?)",
                               [&] { return crypto::aeadDecrypt(wrapped, keys.masterKeyWrapKey); });

  // Only the wrapping changes: the same master key goes under the new password, so the key itself
  // stays as it was.
  crypto::PasswordWrap w = crypto::wrapMasterKeyUnderPassword(next, masterKey);
  api::ChangePasswordReq req;
  req.email = cfg.Email;
  // authSecret carries the current password's auth key, while the salt, the wrapped key and
  // authVerifier all come from the new wrap.
  req.authSecret = base64Std(keys.authKey);
  req.wrappedMasterKey = base64Std(w.wrappedMasterKey);
  req.masterKeySalt = base64Std(w.masterKeySalt);
  req.authVerifier = base64Std(w.authVerifier);
  req.passwordHash = wrapErrors("hash new password", [&] { return crypto::loginPasswordHash(next); });
  req.passwordBind = crypto::passwordChangeBind(next);
  req.totpCode = totp;
  try {
    client.ChangePassword(req);
  } catch (const std::exception& e) {
    secureZero(masterKey);
    // The server's text is kept, and the added hint names the order it needs: keep-separate
    // devices stage their rewrap before this change.
    if (hasApiCode(e, "SPACE_WRAPS_INCOMPLETE"))
      throw errorf("{}\nOn each keep-separate device, run the same password change first, then retry here",
                   e.what());
    throw Error::wrap("change password", e);
  }
  // The caller owns the returned key and must wipe it.
  return masterKey;
}

void stageIndependentPasswordChange(const api::Client& client, const config::Config& cfg,
                                    const std::string& current, const std::string& next, const std::string& totp,
                                    const Bytes& masterKey) {
  crypto::PasswordKeys keys = currentKeys(client, cfg, current, "fetch account salt");
  // The locally stored space key is rewrapped, and the current password's auth key goes with the
  // staged wrap.
  crypto::PasswordWrap w = crypto::wrapMasterKeyUnderPassword(next, masterKey);
  api::StageSpaceRewrapReq req;
  req.email = cfg.Email;
  req.authSecret = base64Std(keys.authKey);
  req.totpCode = totp;
  req.wrappedMasterKey = base64Std(w.wrappedMasterKey);
  req.masterKeySalt = base64Std(w.masterKeySalt);
  req.authVerifier = base64Std(w.authVerifier);
  req.passwordBind = crypto::passwordChangeBind(next);
  wrapErrors("stage keep-separate rewrap", [&] { client.StageSpaceRewrap(req); });
}

void cmdPasswordChange(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("password", ErrorMode::ExitOnError, io.err);
  auto& currentFlag = fs.stringFlag("current", "", "current account password");
  auto& newFlag = fs.stringFlag("new", "", "new account password");
  auto& totpFlag = fs.stringFlag("totp", "", "authenticator code if this account has 2FA on");
  fs.parse(args);

  config::Config cfg = config::loadConfig();
  if (!currentFlag.empty()) warnSecretFlag(io, "--current", "password");
  if (!newFlag.empty()) warnSecretFlag(io, "--new", "password");
  // Values given as flags are used exactly as typed, while prompted passwords come back trimmed.
  std::string current = currentFlag.empty() ? promptPassword(io, "Current password") : currentFlag;
  std::string next = newFlag.empty() ? promptPassword(io, "New password") : newFlag;
  wipe(currentFlag);
  wipe(newFlag);
  WipeOnExit wipePasswords{&current, &next};
  // This check comes after WipeOnExit is in place, so both strings are wiped even when the command
  // fails here.
  if (current.empty() || next.empty()) throw Error("current and new password are required");

  const std::string totp = trimSpace(totpFlag);
  api::Client client = deviceClient(cfg);

  // An independent device never calls ChangePassword; it only stages its own rewrap and stops.
  if (cfg.Mode == "independent") {
    Bytes masterKey = crypto::loadMasterKey();
    try {
      stageIndependentPasswordChange(client, cfg, current, next, totp, masterKey);
    } catch (...) {
      secureZero(masterKey);
      throw;
    }
    secureZero(masterKey);
    io.out << "Rewrap for this device's files is ready.\n";
    io.out << "On a device that shares folders with your others, run the same password change to finish.\n";
    return;
  }
  Bytes masterKey = changePasswordCoordinated(client, cfg, current, next, totp);
  try {
    // The key is wiped on both the failure path and the success path.
    crypto::saveMasterKey(masterKey);
  } catch (...) {
    secureZero(masterKey);
    throw;
  }
  secureZero(masterKey);
  io.out << "Password changed. Master key re-wrapped; recovery codes and device wraps unchanged.\n";
}

void cmdGcStorage(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("gc", ErrorMode::ExitOnError, io.err);
  // By default at most 100 blobs are deleted per pass; the reported remaining count tells whether
  // another pass is needed.
  auto& limit = fs.intFlag("limit", 100, "max blobs to delete this pass");
  fs.parse(args);

  config::Config cfg = config::loadConfig();
  api::Client client = deviceClient(cfg);
  api::GcStorageResp resp = wrapErrors("gc storage", [&] { return client.GcStorage(limit); });
  io.out << fmt::format("Deleted {} orphaned blob(s); {} remaining.\n", resp.deleted, resp.remaining);
  if (resp.remaining > 0) io.out << "Run again to reclaim more (or increase --limit).\n";
}

}  // namespace murkle::account
