#pragma once
// How the tray talks to the user: message boxes, text and choice dialogs, the folder
// picker, the clipboard and the file manager. Every call blocks only its caller.

#include <optional>
#include <string>
#include <vector>

namespace murkle::tray {

// Message-box styles: buttons in the low four bits, the icon in the next four.
enum : unsigned {
  kOk = 0x0,
  kYesNo = 0x4,
  kIconExclamation = 0x30,
  kIconInformation = 0x40,
};
// Message-box answers.
enum : int {
  kIdOk = 1,
  kIdCancel = 2,
  kIdYes = 6,
  kIdNo = 7,
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Shows the text and returns the button pressed; kIdCancel when the box could not be
  // shown or was closed. A sensitive text (recovery codes, a one-time token) must not
  // pass through any command line.
  virtual int messageBox(const std::string& title, const std::string& text, unsigned style,
                         bool sensitive = false) = 0;
  // One line of input, pre-filled with def; masked when password is set. nullopt when
  // cancelled. The answer is returned as typed.
  virtual std::optional<std::string> askTextTitled(const std::string& title, const std::string& prompt,
                                                   const std::string& def, bool password) = 0;
  // "coordinated" or "independent"; nullopt when cancelled.
  virtual std::optional<std::string> askMode() = 0;
  // One of the items (the first is preselected); nullopt when cancelled or empty.
  virtual std::optional<std::string> chooseFromList(const std::string& prompt,
                                                    const std::vector<std::string>& items) = 0;
  // A folder chosen in the system's picker; nullopt when cancelled.
  virtual std::optional<std::string> pickFolder() = 0;
  // Failures are ignored.
  virtual void copyToClipboard(const std::string& text) = 0;
  // Opens a folder in the file manager without waiting; failures are ignored.
  virtual void openPath(const std::string& path) = 0;
};

// OK box with an exclamation icon; a blank text shows the log-folder hint instead.
void alert(Dialogs& d, const std::string& title, const std::string& text, bool sensitive = false);
// OK box with an information icon; same blank-text rule.
void notify(Dialogs& d, const std::string& title, const std::string& text);
// Yes/No; true only for Yes. An action other than blank or "Yes" is spelled out.
bool confirm(Dialogs& d, const std::string& title, const std::string& message, const std::string& action);
std::string confirmText(const std::string& message, const std::string& action);
// Yes/No box; Yes puts the code alone on the clipboard.
void alertWithCopy(Dialogs& d, const std::string& title, const std::string& text, const std::string& code);

// Creates the daemon's log folder when missing (failures ignored) and opens it.
void openLogs(Dialogs& d);
void showPermissionGuidance(Dialogs& d, const std::string& path);
std::string permGuidanceMessage(const std::string& path);

}  // namespace murkle::tray
