#pragma once
// The dialogs on zenity. Every text reaches zenity as one argument of its own, or on
// its standard input, so no value can end an option early or add one; where zenity
// would read a text as markup or mnemonics, the text is escaped or markup is off.

#include <optional>
#include <string>
#include <vector>

#include "tray/bridge.h"
#include "tray/dialogs.h"

namespace murkle::tray {

// One zenity run: its arguments after the program name and its standard input.
struct ZenityCall {
  std::vector<std::string> args;
  std::optional<std::string> input;
};

ZenityCall messageBoxCall(const std::string& title, const std::string& text, unsigned style, bool sensitive);
ZenityCall textEntryCall(const std::string& title, const std::string& prompt, const std::string& def, bool password);
ZenityCall modeChoiceCall();
ZenityCall listChoiceCall(const std::string& title, const std::string& prompt, const std::vector<std::string>& items);
ZenityCall folderPickerCall();

// The output without its trailing CR and LF characters.
std::string withoutTrailingNewlines(std::string text);
// From the last line backwards, the first that is not empty once a trailing CR is
// removed and it is trimmed; empty when there is none.
std::string lastNonEmptyLine(const std::string& output);
// Pango markup with &, <, >, ' and " escaped.
std::string escapeMarkup(const std::string& text);

class ZenityDialogs : public Dialogs {
 public:
  explicit ZenityDialogs(std::string zenity = "zenity", CommandRunner runner = runProcess)
      : zenity_(std::move(zenity)), runner_(std::move(runner)) {}

  int messageBox(const std::string& title, const std::string& text, unsigned style, bool sensitive) override;
  std::optional<std::string> askTextTitled(const std::string& title, const std::string& prompt,
                                           const std::string& def, bool password) override;
  std::optional<std::string> askMode() override;
  std::optional<std::string> chooseFromList(const std::string& prompt, const std::vector<std::string>& items) override;
  std::optional<std::string> pickFolder() override;
  void copyToClipboard(const std::string& text) override;
  void openPath(const std::string& path) override;

 private:
  CommandOutput run(const ZenityCall& call) const;

  std::string zenity_;
  CommandRunner runner_;
};

}  // namespace murkle::tray
