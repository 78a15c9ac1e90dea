/*
 * Resets a forgotten password from one recovery code. The code's hash fetches the master key
 * wrapped under that code, and the plain code unwraps it locally. The same key is then wrapped
 * again under a key derived from the new password and under freshly generated codes, and
 * everything goes to the server in one completion request. The server URL comes from the flag,
 * then the saved config, then a prompt. The secrets are wiped when the command ends, whether it
 * returns or throws.
 */
#include "account/recover.h"

#include "account/common.h"
#include "account/console_input.h"
#include "account/master_key.h"
#include "account/text.h"
#include "api/client.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "config/config.h"
#include "crypto/envelope.h"
#include "crypto/password_keys.h"
#include "crypto/primitives.h"
#include "crypto/recovery.h"

namespace murkle::account {

namespace {

// Number of fresh recovery codes that replace the old set; each one gets its own wrap of the
// master key in the completion request.
constexpr size_t kRecoveryCodeCount = 10;

// The configured server when this computer has one, else what the user answers.
std::string serverURL(Io& io, const std::string& flag) {
  if (!flag.empty()) return flag;
  // A missing or unreadable config is not an error here, because the command needs no enrolled
  // device; any load failure falls through to the prompt.
  try {
    config::Config cfg = config::loadConfig();
    if (!cfg.ServerURL.empty()) return cfg.ServerURL;
  } catch (const std::exception&) {
  }
  // The prompt offers the built-in default server URL.
  return prompt(io, "Server URL", config::defaultConfig().ServerURL);
}

}  // namespace

void cmdRecover(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("recover", ErrorMode::ExitOnError, io.err);
  auto& serverFlag = fs.stringFlag("server", "", serverFlagHelp());
  auto& emailFlag = fs.stringFlag("email", "", "account email");
  auto& codeFlag = fs.stringFlag("code", "", "one of your recovery codes");
  auto& passwordFlag = fs.stringFlag("new-password", "", "new account password (omit for a secure hidden prompt)");
  fs.parse(args);

  const std::string server = trimTrailingSlashes(serverURL(io, serverFlag));

  std::string email = emailFlag.empty() ? prompt(io, "Email") : emailFlag;
  email = toLower(trimSpace(email));
  if (email.empty()) throw Error("email is required");

  if (!codeFlag.empty()) warnSecretFlag(io, "--code", "recovery code");
  std::string code = codeFlag.empty() ? prompt(io, "Recovery code") : codeFlag;
  code = trimSpace(code);
  // The flag's copy is wiped at once; only the trimmed copy in code lives on, and WipeOnExit wipes
  // it.
  wipe(codeFlag);
  if (code.empty()) throw Error("recovery code is required");

  std::string password;
  if (passwordFlag.empty()) {
    password = promptPassword(io, "New account password");
  } else {
    warnSecretFlag(io, "--new-password", "password");
    password = passwordFlag;
  }
  wipe(passwordFlag);
  // Registered before the empty-password check, so both secrets are wiped on every exit from here,
  // including the throws below.
  WipeOnExit wipeSecrets{&password, &code};
  if (password.empty()) throw Error("new password is required");

  api::Client client(server);
  // Only the hash of the code is sent; the plain code stays on this computer to unwrap the key.
  const std::string codeHash = base64Std(crypto::recoveryCodeHash(code));
  std::string wrappedB64 = wrapErrors("recovery begin", [&] { return client.RecoveryBegin(email, codeHash); });
  Bytes wrapped = wrapErrors("decode recovery wrap", [&] { return decodeBase64Std(wrappedB64); });
  Bytes masterKey = crypto::unwrapUnderCode(code, wrapped);
  // Zeroes the unwrapped master key when the scope ends, including on any throw below.
  struct Zero {
    Bytes& b;
    ~Zero() { secureZero(b); }
  } zeroMasterKey{masterKey};

  api::RecoveryCompleteReq req;
  req.email = email;
  req.codeHash = codeHash;
  // A new salt for each reset, so the keys for the new password do not reuse the old salt.
  Bytes salt = crypto::newMasterKeySalt();
  crypto::PasswordKeys keys = crypto::deriveKeys(password, salt);
  Bytes rewrapped =
      wrapErrors("re-wrap master key", [&] { return crypto::aeadEncrypt(masterKey, keys.masterKeyWrapKey); });
  req.wrappedMasterKey = base64Std(rewrapped);
  req.masterKeySalt = base64Std(salt);
  // The server receives a SHA-256 of the auth key as its verifier, not the auth key itself.
  req.authVerifier = base64Std(crypto::sha256(keys.authKey));

  std::vector<std::string> codes = crypto::generateRecoveryCodes(kRecoveryCodeCount);
  for (const std::string& c : codes) {
    Bytes w = wrapErrors("wrap master key under recovery code", [&] { return crypto::wrapUnderCode(c, masterKey); });
    req.recoveryCodes.push_back(api::RecoveryCodeWire{base64Std(crypto::recoveryCodeHash(c)), base64Std(w)});
  }
  // A separate login hash of the new password, distinct from the keys derived above.
  req.passwordHash = wrapErrors("hash new password", [&] { return crypto::loginPasswordHash(password); });

  // One request carries the new wrap, salt, verifier, password hash and all ten codes. The codes
  // are printed only after the server accepts it, so a failed request shows none.
  wrapErrors("recovery complete", [&] { client.RecoveryComplete(req); });

  io.out << "Password reset and recovery codes regenerated.\n";
  printRecoveryCodes(io, codes);
  io.out << "\nNext: run `murkle-syncd init` on this device with your new password.\n";
}

}  // namespace murkle::account
