// Signing in and joining with a one-time code: both end with a fresh `enrolled` report
// deciding success, then the background service is installed.

#include <string>

#include "config/config.h"
#include "platform/dirs.h"
#include "tray/action_text.h"
#include "tray/actions.h"
#include "tray/strings.h"
#include "tray/ui.h"

namespace murkle::tray {

namespace {

// Text searched for in a failed run's output; finding it leads to the overwrite prompt and a
// second attempt.
constexpr const char* kConfigExists = "config already exists";

// The values that pre-fill the server URL and device name prompts.
struct Defaults {
  std::string serverURL = config::kDefaultServerURL;
  std::string deviceName;
};

// The host name and the default server, replaced by what the daemon reports.
Defaults enrollDefaults(const Syncd& daemon) {
  Defaults d;
  // The host name is best effort: when it throws, the name prompt starts empty unless the daemon
  // reports a name.
  try {
    d.deviceName = platform::hostName();
  } catch (const std::exception&) {
  }
  // A report that throws keeps the defaults; only non-empty reported fields replace them.
  try {
    Enrolled e = daemon.enrolled();
    if (!e.ServerURL.empty()) d.serverURL = e.ServerURL;
    if (!e.DeviceName.empty()) d.deviceName = e.DeviceName;
  } catch (const std::exception&) {
  }
  return d;
}

bool enrolledNow(const Syncd& daemon) {
  try {
    // Any failure to get the report counts as not enrolled, so callers take their failure branch.
    return daemon.enrolled().enrolled;
  } catch (const std::exception&) {
    return false;
  }
}

// Shows the recovery codes an init printed, privately; false when there were none.
bool showRecoveryCodes(Dialogs& d, const std::string& output) {
  auto block = recoveryCodesBlock(output);
  // False tells the caller no codes were shown, so it can show its plain success box instead.
  if (!block) return false;
  std::string text = *block + "\n\nStore these somewhere safe. They are shown only once.";
  alert(d, "Save your recovery codes", text, true);
  // Both the block and the composed text held the codes, so both are wiped once the dialog
  // returns.
  secureWipe(*block);
  secureWipe(text);
  return true;
}

// Wipes the secrets a run's output may hold (recovery codes) once they were shown.
void wipe(CommandOutput& out) {
  // Callers read out.output before this, since it is cleared along with the standard output text.
  secureWipe(out.stdoutText);
  secureWipe(out.output);
}

}  // namespace

void onSignIn(Ui& ui) {
  const Syncd& daemon = ui.daemon();
  // With no daemon program there is nothing to run, so the action does nothing.
  if (!daemon.found()) return;
  Dialogs& d = ui.dialogs();
  const std::string title = "Sign in to Murkle";
  Defaults defaults = enrollDefaults(daemon);

  auto url = d.askTextTitled(title, "Murkle server URL:", defaults.serverURL, false);
  // A nullopt from any prompt is a cancel and ends the flow silently; only blank required fields
  // get a notice.
  if (!url) return;
  auto email = d.askTextTitled(title, "Account email:", "", false);
  if (!email) return;
  if (isBlank(*email)) return notify(d, "Sign in", "Email is required.");
  auto password = d.askTextTitled(title, "Account password:", "", true);
  if (!password) return;
  // Wipes the password on every return from here on, including the cancels and notices below.
  struct Wiper {
    std::optional<std::string>& p;
    ~Wiper() {
      if (p) secureWipe(*p);
    }
  } wiper{password};
  // Only an empty password is refused; unlike the email, a password of spaces passes.
  if (password->empty()) return notify(d, "Sign in", "Password is required.");
  // Cancelling stops the flow, but an empty code is allowed; it is trimmed before it is passed on.
  auto totp = d.askTextTitled(title, "Authenticator code (if you use one):", "", false);
  if (!totp) return;
  auto name = d.askTextTitled(title, "Device name:", defaults.deviceName, false);
  if (!name) return;
  auto mode = d.askMode();
  if (!mode) return;

  // Set before the blocking daemon call so the menu shows progress while it runs.
  ui.setStatusLines("Signing in…", "Enrolling this device");
  CommandOutput out = daemon.initEnroll(*url, *email, *password, *name, *mode, trimSpace(*totp), false);
  // Only a failure whose output names an existing config, followed by a Yes, retries with the
  // final argument true; any other failure goes straight to the enrolled check.
  if (out.failed() && out.output.find(kConfigExists) != std::string::npos &&
      confirm(d, title, "A device config already exists on this computer. Overwrite it and sign in again?",
              "Overwrite")) {
    // The first run's output may already hold recovery codes, so it is wiped before being
    // replaced.
    wipe(out);
    out = daemon.initEnroll(*url, *email, *password, *name, *mode, trimSpace(*totp), true);
  }
  // Both attempts are done, so the password is wiped now rather than only when the function
  // returns.
  secureWipe(*password);

  // Success is judged by a fresh enrolled report, not the command's exit status, so a failed run
  // that still left a config counts as signed in.
  if (enrolledNow(daemon)) {
    CommandOutput svc = daemon.run({"service", "install"});
    if (svc.failed()) {
      alert(d, "Signed in, but the background service didn't start",
            "Your device is enrolled and sync will run, but starting the service failed. You can retry from a "
            "terminal:\n  murkle-syncd service install\n\n" +
                signInErrorDetail(svc.output));
      // The codes are shown only once: a failed service start must not swallow them.
      showRecoveryCodes(d, out.output);
    } else if (!showRecoveryCodes(d, out.output)) {
      // Reached only when no recovery codes were shown; the codes dialog takes the place of this
      // confirmation.
      d.messageBox("Signed in",
                   *mode == "independent" ? "Sync is starting. This device keeps its files separate from your other "
                                            "devices. Add folders from the menu."
                                          : "Sync is starting. Add folders from the menu.",
                   kOk | kIconInformation);
    }
  } else {
    // A new account's codes are printed (and are valid) before the device is enrolled,
    // so a later failure still leaves codes to save: shown privately, and kept out of
    // the failure text, which is not.
    showRecoveryCodes(d, out.output);
    // The codes are removed before the error text is built, because that text goes into a
    // non-sensitive alert; the intermediate copy is wiped.
    std::string rest = withoutRecoveryCodes(out.output);
    std::string detail = signInErrorDetail(rest);
    secureWipe(rest);
    // A run that exited without failure yet left the device unenrolled gets this explanation ahead
    // of the detail.
    if (!out.failed()) detail = "Enrollment reported success but no config was written.\n\n" + detail;
    alert(d, "Sign in failed", detail);
  }
  // Runs on every path after the daemon call, so the output's recovery codes do not outlive the
  // flow.
  wipe(out);
  ui.refresh();
}

// Same shape as onSignIn, but with no password, authenticator code, mode or recovery codes.
void onJoin(Ui& ui) {
  const Syncd& daemon = ui.daemon();
  if (!daemon.found()) return;
  Dialogs& d = ui.dialogs();
  const std::string title = "Join Trusted Device";
  Defaults defaults = enrollDefaults(daemon);

  auto url = d.askTextTitled(title, "Murkle server URL:", defaults.serverURL, false);
  if (!url) return;
  auto code = d.askTextTitled(title, "Enrollment code (from “Add Device” on your other device):", "", false);
  if (!code) return;
  if (isBlank(*code)) return notify(d, title, "An enrollment code is required.");
  auto name = d.askTextTitled(title, "Device name:", defaults.deviceName, false);
  if (!name) return;

  ui.setStatusLines("Waiting for approval…", "Approve this device from your other device");
  CommandOutput out = daemon.joinEnroll(*url, *code, *name, "", "", false);
  // Same overwrite-and-retry rule as sign-in.
  if (out.failed() && out.output.find(kConfigExists) != std::string::npos &&
      confirm(d, title, "A device config already exists on this computer. Overwrite it and join again?",
              "Overwrite")) {
    out = daemon.joinEnroll(*url, *code, *name, "", "", true);
  }

  if (enrolledNow(daemon)) {
    CommandOutput svc = daemon.run({"service", "install"});
    if (svc.failed()) {
      alert(d, "Joined, but the background service didn't start",
            "This computer joined your account and sync will run, but starting the service failed. You can retry "
            "from a terminal:\n  murkle-syncd service install\n\n" +
                signInErrorDetail(svc.output));
    } else {
      d.messageBox("Joined", "This computer joined your account. Sync is starting.", kOk | kIconInformation);
    }
  } else {
    std::string detail = joinErrorDetail(out.output, *code);
    if (!out.failed()) detail = "Join reported success but no config was written.\n\n" + detail;
    alert(d, "Join failed", detail);
  }
  // The menu is refreshed whether the join succeeded or not.
  ui.refresh();
}

}  // namespace murkle::tray
