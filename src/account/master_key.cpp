/*
 * Obtains the master key during account setup. fetchAndUnwrap derives password keys from the
 * account's salt, presents the auth key to the server and opens the wrap it returns.
 * resolveMasterKey tries that first and creates a new key only after an AUTH_FAILED refusal and a
 * passed login proof; it also falls back to the existing key when a concurrent creation wins.
 * setupRecoveryCodes wraps the key under ten codes. enrollIndependent enrolls the device and
 * uploads a fresh key for its own space.
 */
#include "account/master_key.h"

#include "account/common.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/quote.h"
#include "crypto/envelope.h"
#include "crypto/keystore.h"
#include "crypto/password_keys.h"
#include "crypto/primitives.h"
#include "crypto/recovery.h"

namespace murkle::account {

namespace {

// This is how many codes are generated, uploaded and printed for each newly created coordinated
// key.
constexpr size_t kRecoveryCodeCount = 10;

Error totpRequired() { return Error("this account requires a 2FA code (pass --totp)"); }

// A fresh master key wrapped under the password with a fresh salt.
struct NewWrap {
  Bytes masterKey;
  Bytes salt;
  Bytes wrapped;
  Bytes authKey;
};

// Generates a key and a salt, derives the password keys from that new salt, and seals the key with
// the derived wrap key. The auth key is returned so that callers can upload its SHA-256 as the
// verifier.
NewWrap wrapNewMasterKey(const std::string& password, const char* wrapContext) {
  NewWrap w;
  w.masterKey = crypto::generateMasterKey();
  w.salt = crypto::newMasterKeySalt();
  crypto::PasswordKeys keys = crypto::deriveKeys(password, w.salt);
  w.wrapped = wrapErrors(wrapContext, [&] { return crypto::aeadEncrypt(w.masterKey, keys.masterKeyWrapKey); });
  w.authKey = keys.authKey;
  return w;
}

}  // namespace

UnwrappedKey fetchAndUnwrap(const api::Client& client, Io& io, const std::string& email,
                            const std::string& password, const std::string& saltB64,
                            const std::string& totp) {
  Bytes salt = wrapErrors("decode master key salt", [&] { return decodeBase64Std(saltB64); });
  crypto::PasswordKeys keys = crypto::deriveKeys(password, salt);
  // Server errors pass through unwrapped, so callers can test their codes, such as TOTP_REQUIRED
  // or AUTH_FAILED.
  api::GetMasterKeyResp resp = client.FetchMasterKey(email, base64Std(keys.authKey), totp);
  Bytes wrapped = wrapErrors("decode wrapped master key", [&] { return decodeBase64Std(resp.wrappedMasterKey); });
  Bytes masterKey = wrapErrors("unwrap master key (wrong password?)",
                               [&] { return crypto::aeadDecrypt(wrapped, keys.masterKeyWrapKey); });
  // Any wrong-length result is wiped before the error reports its size.
  if (masterKey.size() != crypto::kMasterKeySize) {
    size_t got = masterKey.size();
    secureZero(masterKey);
    throw errorf("unwrapped master key has wrong length: got {} want {}", got, crypto::kMasterKeySize);
  }
  io.out << "Master key unwrapped \u2014 this device shares the account key.\n";
  return UnwrappedKey{std::move(masterKey), keys.authKey};
}

ResolvedMasterKey resolveMasterKey(const api::Client& client, Io& io, const std::string& email,
                                   const std::string& password, const std::string& totp) {
  // A failure to fetch the salt aborts outright; only errors from the key fetch can lead to
  // creating a key.
  std::string salt = wrapErrors("fetch master key salt", [&] { return client.FetchMasterKeySalt(email); });
  try {
    UnwrappedKey k = fetchAndUnwrap(client, io, email, password, salt, totp);
    return ResolvedMasterKey{std::move(k.masterKey), false, std::move(k.authKey)};
  } catch (const std::exception& e) {
    // A missing 2FA code is reported as a hint instead of falling through to key creation.
    if (hasApiCode(e, "TOTP_REQUIRED")) throw totpRequired();
    // The server refuses the auth key when the password is wrong or when the account
    // has no master key yet; only the login proof below tells the two apart.
    if (!hasApiCode(e, "AUTH_FAILED")) throw;
  }

  NewWrap w = wrapNewMasterKey(password, "wrap master key");
  std::string proof = wrapErrors("prove login verifier", [&] {
    // The callback fetches the login KDF salt for the email, so the proof is computed from what
    // the server returns for that account.
    return crypto::proveLoginKDF([&](const std::string& e) { return client.FetchLoginKDF(e).salt; }, email,
                                 password);
  });
  // A wrong password is refused here, so an account that has a key never gets a second.
  std::string setupToken =
      wrapErrors("authorize master key setup", [&] { return client.AuthorizeMasterKeySetup(email, proof); });
  try {
    client.SetMasterKey(api::SetMasterKeyReq{email, base64Std(w.wrapped), base64Std(w.salt),
                                             base64Std(crypto::sha256(w.authKey)), setupToken});
  } catch (const std::exception& e) {
    // MASTER_KEY_EXISTS means another device stored a key first; any other failure is wrapped as
    // "upload master key".
    if (!hasApiCode(e, "MASTER_KEY_EXISTS")) throw Error::wrap("upload master key", e);
    // Another device created the key in the meantime: use that one.
    secureZero(w.masterKey);
    std::string again =
        wrapErrors("master key exists but salt re-fetch failed", [&] { return client.FetchMasterKeySalt(email); });
    // The winning key is unwrapped with the same password, and created stays false, so the caller
    // makes no recovery codes for it.
    UnwrappedKey k = fetchAndUnwrap(client, io, email, password, again, totp);
    return ResolvedMasterKey{std::move(k.masterKey), false, std::move(k.authKey)};
  }
  io.out << "Master key created and wrapped under your password.\n";
  return ResolvedMasterKey{std::move(w.masterKey), true, std::move(w.authKey)};
}

void setupRecoveryCodes(const api::Client& client, Io& io, const std::string& email,
                        const Bytes& masterKey, const Bytes& authKey) {
  // Each code wraps the same master key separately. The request carries only each code's hash and
  // its wrapped key, never the code itself.
  std::vector<std::string> codes = crypto::generateRecoveryCodes(kRecoveryCodeCount);
  api::UploadRecoveryReq req;
  req.email = email;
  req.authSecret = base64Std(authKey);
  for (const std::string& code : codes) {
    Bytes wrapped =
        wrapErrors("wrap master key under recovery code", [&] { return crypto::wrapUnderCode(code, masterKey); });
    req.codes.push_back(api::RecoveryCodeWire{base64Std(crypto::recoveryCodeHash(code)), base64Std(wrapped)});
  }
  // The codes are printed only after the upload succeeds, so the user never sees codes the server
  // does not hold.
  wrapErrors("upload recovery codes", [&] { client.UploadRecoveryCodes(req); });
  printRecoveryCodes(io, codes);
}

void printRecoveryCodes(Io& io, const std::vector<std::string>& codes) {
  io.out << "\n=== RECOVERY CODES \u2014 SAVE THESE NOW ===\n"
         << "Any ONE of these codes can recover your account if you forget your\n"
         << "password. They are shown ONCE and never again.\n"
         << "If you lose your password AND these codes AND all signed-in devices,\n"
         << "your data cannot be recovered \u2014 not by you, not by us.\n"
         << "\n";
  // {:2d} pads to two columns, so entries 1 to 10 line up as " 1." through "10.".
  for (size_t i = 0; i < codes.size(); ++i) io.out << fmt::format("  {:2d}. {}\n", i + 1, codes[i]);
  io.out << "\n" << std::string(40, '=') << "\n";
  io.out.flush();
}

Bytes enrollIndependent(api::Client& client, Io& io, config::Config& cfg, const Bytes& devicePublicKey,
                        const Bytes& deviceKey, const std::string& password, const std::string& totp) {
  // The account's salt and auth key prove the password at enrollment, while the space key is
  // wrapped under a separate, freshly made salt.
  std::string saltB64 = wrapErrors("fetch account salt", [&] { return client.FetchMasterKeySalt(cfg.Email); });
  Bytes salt = wrapErrors("decode account salt", [&] { return decodeBase64Std(saltB64); });
  crypto::PasswordKeys account = crypto::deriveKeys(password, salt);

  api::EnrollResp resp;
  try {
    resp = client.Enroll(cfg.Email, cfg.DeviceName, base64Std(devicePublicKey), base64Std(account.authKey),
                         "independent", totp);
  } catch (const std::exception& e) {
    // The server gives the same AUTH_FAILED code for a wrong password and for a missing account
    // key, so the message names both cases.
    if (hasApiCode(e, "AUTH_FAILED")) {
      throw Error(
          "wrong password, or this account has no master key yet; set up a coordinated device first, then add an "
          "independent one");
    }
    if (hasApiCode(e, "TOTP_REQUIRED")) throw totpRequired();
    throw Error::wrap("enroll (independent)", e);
  }
  cfg.DeviceID = resp.deviceId;
  cfg.Mode = "independent";
  cfg.SpaceID = resp.spaceId;
  // The client is rebuilt before SetSpaceMasterKey, whose request carries no email or auth secret,
  // so that the call is made as the new device.
  client = api::Client(client.baseURL(), resp.deviceId, deviceKey);
  io.out << fmt::format("Enrolled device {} (device_id={}, status={}, mode=independent, space_id={})\n",
                        goQuote(cfg.DeviceName), resp.deviceId.str(), resp.status, resp.spaceId.str());

  NewWrap w = wrapNewMasterKey(password, "wrap independent master key");
  wrapErrors("upload independent space master key", [&] {
    client.SetSpaceMasterKey(
        api::SetSpaceMasterKeyReq{base64Std(w.wrapped), base64Std(w.salt), base64Std(crypto::sha256(w.authKey))});
  });
  io.out << "Independent space master key created and wrapped under your password.\n";
  // The caller receives the only in-memory copy of the new space key and is responsible for wiping
  // it.
  return std::move(w.masterKey);
}

}  // namespace murkle::account
