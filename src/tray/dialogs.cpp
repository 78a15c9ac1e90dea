/*
 * Builds the tray's stock message boxes on top of any Dialogs implementation: alerts, notices,
 * Yes/No confirmations, a copy-the-code box, the log-folder opener and the text shown for an
 * unreadable folder. Each helper composes a text and a style, makes one messageBox or openPath
 * call and maps the answer. Only alert and notify swap a blank text for the log-folder hint.
 */
#include "tray/dialogs.h"

#include "base/files.h"
#include "tray/log_dir.h"
#include "tray/strings.h"

namespace murkle::tray {

namespace {

std::string orLogHint(const std::string& text) { return isBlank(text) ? logDirHint() : text; }

}  // namespace

void alert(Dialogs& d, const std::string& title, const std::string& text, bool sensitive) {
  d.messageBox(title, orLogHint(text), kOk | kIconExclamation, sensitive);
}

void notify(Dialogs& d, const std::string& title, const std::string& text) {
  d.messageBox(title, orLogHint(text), kOk | kIconInformation);
}

std::string confirmText(const std::string& message, const std::string& action) {
  // The comparison ignores ASCII case, so "Yes" or "YES" adds nothing; an action of "Overwrite"
  // gives the message plus "\n\nClick Yes to Overwrite.".
  if (isBlank(action) || equalFoldAscii(action, "yes")) return message;
  return message + "\n\nClick Yes to " + action + ".";
}

bool confirm(Dialogs& d, const std::string& title, const std::string& message, const std::string& action) {
  // A box that could not be shown or was closed returns kIdCancel, so it counts as No.
  return d.messageBox(title, confirmText(message, action), kYesNo | kIconExclamation) == kIdYes;
}

void alertWithCopy(Dialogs& d, const std::string& title, const std::string& text, const std::string& code) {
  int answer = d.messageBox(title, text + "\n\nClick Yes to copy the code, or No to dismiss.",
                            kYesNo | kIconInformation, true);
  // Only the code goes to the clipboard, not the message around it; No or a closed box copies
  // nothing.
  if (answer == kIdYes) d.copyToClipboard(code);
}

void openLogs(Dialogs& d) {
  std::string dir = logDirPath();
  if (dir.empty()) return;
  // A failure to create the folder is ignored, so the file manager is still asked to open it.
  try {
    makeDirs(dir, 0755);
  } catch (const std::exception&) {
  }
  d.openPath(dir);
}

void showPermissionGuidance(Dialogs& d, const std::string& path) {
  alert(d, "Can't read that folder", permGuidanceMessage(path));
}

std::string permGuidanceMessage(const std::string& path) {
  std::string p = trimSpace(path);
  std::string m = "Murkle can't read this folder";
  // A path that trims to empty ends the sentence with a period; otherwise the trimmed path follows
  // on its own line.
  m += p.empty() ? ".\n\n" : ":\n\n" + p + "\n\n";
  m += "Check that:\n";
  m += "• you have permission to open it (see its owner and mode with ls -ld),\n";
  m += "• the folder is on a mounted drive (not an unmounted or offline network share), and\n";
  m += "• no sandbox (Flatpak, Snap or AppArmor) is blocking Murkle.\n\n";
  m += "Then try Add Folder again.";
  return m;
}

}  // namespace murkle::tray
