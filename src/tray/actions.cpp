/*
 * Carries out the tray's menu actions. Each handler returns at once when the daemon program was
 * not found, gathers input through the Ui's dialogs, and runs murkle-syncd through Syncd. Reading
 * operations report failure by throwing, and those exceptions become alerts whose detail comes
 * from daemonErrorDetail. Command runs report failure through CommandOutput. Most handlers end
 * with ui.refresh() so the menu shows the new state. Before adding a folder, the handler tries to
 * list it so that a permission problem leads to guidance rather than a bare error.
 */
#include "tray/actions.h"

#include <dirent.h>

#include <cerrno>

#include "base/error.h"
#include "tray/action_text.h"
#include "tray/bridge.h"
#include "tray/strings.h"
#include "tray/ui.h"

namespace murkle::tray {

namespace {

// Lists the folder's entries; the failure's text when that is not possible.
std::optional<std::string> listFailure(const std::string& path) {
  // Every entry is read only to learn whether listing works.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errnoError("open", path, errno).text();
  // readdir returns null both at the end and on error, so errno is cleared first and only a
  // nonzero value afterwards means a read failure.
  errno = 0;
  while (::readdir(dir) != nullptr) {
  }
  // errno is saved before closedir, which could change it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return errnoError("read", path, err).text();
  return std::nullopt;
}

}  // namespace

void onAddDevice(Ui& ui) {
  const Syncd& daemon = ui.daemon();
  if (!daemon.found()) return;
  Dialogs& d = ui.dialogs();
  EnrollToken token;
  try {
    token = daemon.enrollToken();
  } catch (const std::exception& e) {
    return alert(d, "Add Device", "Couldn't create an enrollment code.\n\n" + daemonErrorDetail(e.what()));
  }
  std::string message = addDeviceMessage(token);
  // The token is shown with a copy button, and afterwards both the message and the token are wiped
  // because each holds the one-time secret.
  alertWithCopy(d, "Add Device", message, token.Token);
  secureWipe(message);
  secureWipe(token.Token);
}

void onApproveDevice(Ui& ui) {
  const Syncd& daemon = ui.daemon();
  if (!daemon.found()) return;
  Dialogs& d = ui.dialogs();
  const std::string title = "Approve Device";
  DevicesReport report;
  try {
    report = daemon.devicesJSON();
  } catch (const std::exception& e) {
    return alert(d, title, "Couldn't list your devices.\n\n" + daemonErrorDetail(e.what()));
  }
  std::vector<DeviceInfo> pending = pendingDevices(report);
  if (pending.empty()) {
    return alert(d, title,
                 "No devices are waiting for approval.\n\nOn the new computer, run Join with Code (or `murkle-syncd "
                 "join`) first; it will appear here as pending, then you can approve it.");
  }
  // A single pending device is used without a pick list; with several, the user chooses, and a
  // cancel or an unmatched label ends the action without a message.
  DeviceInfo device = pending.front();
  if (pending.size() > 1) {
    auto chosen = d.chooseFromList("Choose the device to approve:", approvePickLabels(pending));
    if (!chosen) return;
    auto match = deviceForLabel(*chosen, pending);
    if (!match) return;
    device = *match;
  }
  if (!confirm(d, title, approveConfirmMessage(device), "Approve")) return;
  // The device id goes as its own argument after --device-id.
  CommandOutput out = daemon.run({"approve", "--device-id", device.ID});
  if (out.failed()) return alert(d, title, "Approve failed.\n\n" + daemonErrorDetail(out.output));
  d.messageBox(title, "Approved " + deviceDisplayName(device) + ". It can now unseal your account key and sync.",
               kOk | kIconInformation);
  ui.refresh();
}

void onAddFolder(Ui& ui) {
  const Syncd& daemon = ui.daemon();
  if (!daemon.found()) return;
  Dialogs& d = ui.dialogs();
  auto picked = d.pickFolder();
  if (!picked || picked->empty()) return;
  std::string path = trimSpace(*picked);
  // Only a listing failure that reads as a permission problem stops here; other listing failures
  // fall through, and the daemon's own attempt reports them.
  if (auto failure = listFailure(path); failure && isPermissionDenied(*failure)) {
    return showPermissionGuidance(d, path);
  }
  // The prefix is worked out here so the success message shows the same prefix that was sent.
  std::string prefix = defaultPrefix(path);
  CommandOutput out = daemon.addFolder(path, prefix);
  if (!out.failed()) {
    d.messageBox("Folder added", addFolderSuccessMessage(path, prefix), kOk | kIconInformation);
    return ui.refresh();
  }
  // A permission error from the daemon leads to the same guidance as one from the local listing.
  if (isPermissionDenied(out.output)) return showPermissionGuidance(d, path);
  alert(d, "Add Folder failed", daemonErrorDetail(out.output));
}

void onReset(Ui& ui) {
  const Syncd& daemon = ui.daemon();
  if (!daemon.found()) return;
  Dialogs& d = ui.dialogs();
  const std::string title = "Reset & Re-download";
  if (!confirm(d, title,
               "This will:\n• Clear this computer's local sync bookkeeping and this device's server checkpoint, then "
               "pull every file from the cloud again.\n\nIt does NOT delete your local files, and does NOT remove "
               "your account keys or sign you out.\n\nIt stops the background sync service first, so it's safe. "
               "(Emptying a sync folder by hand while sync is running can delete your cloud copies — this avoids "
               "that.)\n\nContinue?",
               title)) {
    return;
  }
  // The status is shown before the run, which waits without a time limit.
  ui.setStatusLines("Resetting…", "Clearing local state and pulling from the cloud");
  CommandOutput out = daemon.run({"sync", "reset", "--sync"});
  if (out.failed()) {
    alert(d, "Reset & Re-download failed", daemonErrorDetail(out.output));
  } else {
    alert(d, "Reset complete",
          "Local sync state was cleared and your files are being pulled from the cloud again. Your local files and "
          "account keys were left untouched.");
  }
  ui.refresh();
}

void onTogglePause(Ui& ui) {
  const Syncd& daemon = ui.daemon();
  if (!daemon.found()) return;
  // Only a report that says paused leads to resume; the item's title plays no part.
  std::string command = "pause";
  // A failed status read is swallowed, so the command stays "pause".
  try {
    if (daemon.statusJSON().Paused) command = "resume";
  } catch (const std::exception&) {
  }
  CommandOutput out = daemon.run({command});
  // Only the first line of the output goes into the notification.
  if (out.failed()) notify(ui.dialogs(), "Pause/Resume failed", firstLine(out.output));
  ui.refresh();
}

void onRefreshNow(Ui& ui) {
  if (ui.daemon().found()) ui.daemon().run({"sync"});
  ui.refresh();
}

}  // namespace murkle::tray
