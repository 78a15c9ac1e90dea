/*
 * Runs the init command. It gathers the server, email, device name and password from flags or
 * prompts, registers the account (reusing one that already exists), and then obtains the master
 * key by coordinated or independent enrollment. The key files and configuration are saved only
 * after every server step has succeeded. The client starts without a device id and is rebuilt with
 * the id the server returns, so later calls are signed as the enrolled device. The mode and folder
 * helpers reject bad input before any prompt or network call.
 */
#include "account/init.h"

#include "account/common.h"
#include "account/console_input.h"
#include "account/enrollment_files.h"
#include "account/master_key.h"
#include "account/text.h"
#include "api/client.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/quote.h"
#include "config/paths.h"
#include "crypto/keystore.h"
#include "crypto/password_keys.h"
#include "platform/dirs.h"
#include "sync/folders.h"

namespace murkle::account {

std::string parseMode(std::string_view raw) {
  std::string mode = toLower(trimSpace(raw));
  // For example, "   " resolves to coordinated, and "Independent " lower-cases and trims to
  // "independent".
  if (mode.empty()) return "coordinated";
  if (mode != "coordinated" && mode != "independent")
    throw errorf("invalid --mode {}: must be 'coordinated' or 'independent'", goQuote(mode));
  return mode;
}

std::vector<config::SyncFolder> toSyncFolders(const std::vector<std::string>& values) {
  std::vector<config::SyncFolder> out;
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    // The value is split at the first "=", so "~/a=b=c" gives local "~/a" and prefix "b=c"; a
    // value with no "=" fails here.
    if (eq == std::string::npos) throw errorf("--folder {} must be in local=prefix form", goQuote(v));
    config::SyncFolder f;
    f.LocalPath = trimSpace(std::string_view(v).substr(0, eq));
    f.Prefix = trimSpace(std::string_view(v).substr(eq + 1));
    if (f.LocalPath.empty() || f.Prefix.empty())
      throw errorf("--folder {} must supply both a local path and a prefix", goQuote(v));
    // Only the first value is primary, because every later folder finds out non-empty.
    f.Primary = out.empty();
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

std::string hostNameOrEmpty() {
  try {
    return platform::hostName();
  } catch (const std::exception&) {
    return {};
  }
}

// The summary's lines tolerate a configuration directory or folder set that cannot
// be determined: they print empty text instead.
std::string configDirOrEmpty() {
  try {
    return config::configDir();
  } catch (const std::exception&) {
    return {};
  }
}

std::string folderSummary(const config::Config& cfg) {
  try {
    return sync::describeFolders(sync::resolveFolders(cfg));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void cmdInit(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("init", ErrorMode::ExitOnError, io.err);
  auto& serverFlag = fs.stringFlag("server", "", serverFlagHelp());
  auto& emailFlag = fs.stringFlag("email", "", "account email");
  auto& nameFlag = fs.stringFlag("device-name", "", "human-readable device name");
  auto& passwordFlag = fs.stringFlag("password", "", "account password (omit for a secure hidden prompt)");
  auto& passwordStdin = fs.boolFlag(
      "password-stdin", false,
      "read the account password from the first line of stdin and never prompt; for non-interactive/GUI callers "
      "(the menu-bar tray) with no controlling terminal");
  auto& totpFlag = fs.stringFlag(
      "totp", "", "authenticator code if this account has 2FA on (required to fetch the wrap on a subsequent device)");
  auto& syncRootFlag = fs.stringFlag("sync-root", "", "local sync directory (default: ~/Murkle)");
  auto& modeFlag = fs.stringFlag(
      "mode", "coordinated",
      "enrollment mode: 'coordinated' (share the account's synced folders \u2014 the default) or 'independent' "
      "(this device syncs its OWN sealed space; it never shares files or keys with your coordinated devices). See "
      "architecture/DEVICE_SYNC_MODES.md");
  auto& folderFlag = fs.stringListFlag(
      "folder",
      "sync a folder as local=prefix (repeatable, e.g. --folder ~/Documents=Documents); enables multi-folder mode");
  auto& force = fs.boolFlag("force", false, "overwrite existing config + keys");
  fs.parse(args);

  const std::string mode = parseMode(modeFlag);
  // The mode is checked before the enrolled-config guard, so a bad --mode fails even on an
  // enrolled device; --force skips the guard entirely.
  if (!force) refuseEnrolledConfig();

  config::Config cfg = config::defaultConfig();
  if (!syncRootFlag.empty()) cfg.SyncRoot = syncRootFlag;

  std::vector<config::SyncFolder> folders = toSyncFolders(folderFlag);
  if (!folders.empty()) {
    cfg.SyncFolders = folders;
    // The resolved set is discarded; the call only rejects an invalid folder set before any prompt
    // or network traffic.
    wrapErrors("invalid --folder set", [&] { sync::resolveFolders(cfg); });
  }

  std::string server = serverFlag;
  if (server.empty()) server = prompt(io, "Server URL", config::defaultConfig().ServerURL);
  cfg.ServerURL = trimTrailingSlashes(server);

  std::string email = emailFlag;
  if (email.empty()) email = prompt(io, "Email");
  // The email is trimmed and lower-cased before the empty check, so an answer of only spaces is
  // rejected.
  cfg.Email = toLower(trimSpace(email));
  if (cfg.Email.empty()) throw Error("email is required");

  std::string name = nameFlag;
  if (name.empty()) name = prompt(io, "Device name", hostNameOrEmpty());
  cfg.DeviceName = trimSpace(name);
  if (cfg.DeviceName.empty()) throw Error("device name is required");

  std::string password;
  if (passwordStdin) {
    if (!passwordFlag.empty()) throw Error("--password and --password-stdin are mutually exclusive");
    password = readPasswordLine(io);
  } else if (!passwordFlag.empty()) {
    warnSecretFlag(io, "--password", "password");
    password = passwordFlag;
  } else {
    password = promptPassword(io, "Account password");
  }
  // The flag's copy is wiped whichever source was used; the working copy is wiped on scope exit by
  // WipeOnExit.
  wipe(passwordFlag);
  if (password.empty()) throw Error("password is required");
  WipeOnExit wipePassword{&password};

  const std::string totp = trimSpace(totpFlag);

  crypto::DeviceKeyPair device = crypto::generateDeviceKey();
  // The device id is only known after enrollment, so this client is replaced once the server
  // returns one.
  api::Client client(cfg.ServerURL, Uuid(), device.privateKey);

  std::string loginHash = wrapErrors("hash login verifier", [&] { return crypto::loginPasswordHash(password); });
  try {
    api::RegisterResp reg = client.Register(cfg.Email, loginHash);
    cfg.UserID = reg.userId;
    io.out << fmt::format("Registered account {} (user_id={})\n", reg.email, reg.userId.str());
  } catch (const std::exception& e) {
    // EMAIL_EXISTS is the only refusal treated as success. In that case no user id is set here; it
    // is filled from AccountMe later.
    if (!hasApiCode(e, "EMAIL_EXISTS")) throw Error::wrap("register", e);
    io.out << "Account already exists \u2014 using it.\n";
  }

  Bytes masterKey;
  if (mode == "independent") {
    // enrollIndependent sets DeviceID, Mode and SpaceID in cfg and rebuilds client itself.
    masterKey = enrollIndependent(client, io, cfg, device.publicKey, device.privateKey, password, totp);
  } else {
    ResolvedMasterKey resolved = resolveMasterKey(client, io, cfg.Email, password, totp);
    // Recovery codes are made only when this device created the account's master key, never when
    // an existing key was unwrapped.
    if (resolved.created) setupRecoveryCodes(client, io, cfg.Email, resolved.masterKey, resolved.authKey);
    api::EnrollResp resp;
    try {
      resp = client.Enroll(cfg.Email, cfg.DeviceName, base64Std(device.publicKey), base64Std(resolved.authKey),
                           "coordinated", totp);
    } catch (const std::exception& e) {
      // A missing 2FA code becomes a hint to pass --totp; every other enroll failure is wrapped as
      // "enroll".
      if (hasApiCode(e, "TOTP_REQUIRED")) throw Error("this account requires a 2FA code (pass --totp)");
      throw Error::wrap("enroll", e);
    }
    cfg.DeviceID = resp.deviceId;
    cfg.Mode = "coordinated";
    cfg.SpaceID = resp.spaceId;
    // Every later call, starting with AccountMe, must be signed as the enrolled device.
    client = api::Client(cfg.ServerURL, resp.deviceId, device.privateKey);
    io.out << fmt::format("Enrolled device {} (device_id={}, status={}, mode=coordinated)\n",
                          goQuote(cfg.DeviceName), resp.deviceId.str(), resp.status);
    masterKey = std::move(resolved.masterKey);
  }

  // The user id is read again from the server, which also covers the reused-account path where
  // Register returned nothing.
  api::AccountMeResp me = wrapErrors("fetch account after enroll", [&] { return client.AccountMe(); });
  cfg.UserID = me.user.id;
  if (cfg.Email.empty()) cfg.Email = me.user.email;

  // No wrap key is written, since init never generates one; if any write fails, saveEnrollment
  // restores the previous files.
  saveEnrollment(NewEnrollment{device.privateKey, std::nullopt, masterKey, cfg});
  secureZero(masterKey);

  // Both summary fields print empty when the directory or folder set cannot be resolved, so a
  // finished setup does not fail while only displaying.
  io.out << fmt::format("\nSetup complete.\n  config dir: {}\n  folders:    {}\n", configDirOrEmpty(),
                        folderSummary(cfg));
  io.out << "\nNext: run `murkle-syncd daemon` (or `murkle-syncd sync` for a one-shot pass).\n";
}

}  // namespace murkle::account
