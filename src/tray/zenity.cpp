/*
 * Builds zenity's arguments and standard input for each dialog kind, runs them through the
 * injected runner and maps exit results back to the Dialogs interface. The builders are free
 * functions that return ZenityCall, so an argument list can be checked without running anything,
 * and run prepends the program name. Texts that hold a NUL byte are refused before anything runs.
 * A successful exit gives the answer, and a failure gives cancel or nullopt, except that exit
 * status 1 on a yes/no box means No.
 */
#include "tray/zenity.h"

#include "tray/desktop.h"
#include "tray/strings.h"

namespace murkle::tray {

namespace {

// One cell per line of a list fed on standard input: line breaks inside a cell would
// shift every later cell.
std::string cell(const std::string& text) {
  // CR and LF both become spaces, so one cell stays one line.
  std::string out = text;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out + "\n";
}

// GTK reads an underscore in a label as a mnemonic mark; doubled, it shows as itself.
std::string escapeMnemonic(const std::string& text) { return replaceAll(text, "_", "__"); }

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

// A single pass over the input bytes, so an ampersand produced by an escape is never escaped
// again.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Removes any run of CR and LF, e.g. "x\r\n\n" gives "x".
std::string withoutTrailingNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Walks back from the end, so a trailing empty line or stray line before the answer is skipped.
std::string lastNonEmptyLine(const std::string& output) {
  auto lines = splitLines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = *it;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trimSpace(line);
    if (!line.empty()) return line;
  }
  return {};
}

// The low four bits of style pick the buttons, and the next four pick the icon.
ZenityCall messageBoxCall(const std::string& title, const std::string& text, unsigned style, bool sensitive) {
  const bool yesNo = (style & 0xF) == kYesNo;
  const unsigned icon = style & 0xF0;
  ZenityCall call;
  if (sensitive) {
    // A secret is shown from standard input: a command line is visible to every
    // local user in the process list.
    call.args = {"--text-info", "--title=" + title, "--width=560", "--height=380",
                 yesNo ? "--ok-label=Yes" : "--ok-label=OK", yesNo ? "--cancel-label=No" : "--cancel-label=Close"};
    call.input = text;
    return call;
  }
  // Only the information icon keeps its look; any other icon value shows as a warning.
  if (yesNo) {
    call.args = {"--question", "--ok-label=Yes", "--cancel-label=No"};
    call.args.push_back(icon == kIconInformation ? "--icon-name=dialog-information" : "--icon-name=dialog-warning");
  } else {
    call.args = {icon == kIconExclamation ? "--warning" : "--info"};
  }
  // --no-markup makes characters such as < and & show as typed.
  call.args.insert(call.args.end(), {"--title=" + title, "--text=" + text, "--no-markup", "--width=460"});
  return call;
}

// The prompt's underscores are doubled; the default text is passed as given.
ZenityCall textEntryCall(const std::string& title, const std::string& prompt, const std::string& def, bool password) {
  ZenityCall call;
  call.args = {"--entry", "--title=" + title, "--text=" + escapeMnemonic(prompt), "--entry-text=" + def,
               "--width=460", "--ok-label=Continue", "--cancel-label=Cancel"};
  if (password) call.args.push_back("--hide-text");
  return call;
}

// Three columns: radio state, a hidden key and a label. --print-column=2 makes zenity print the
// key, not the label. Each row is three cells, and the first row is preselected.
ZenityCall modeChoiceCall() {
  ZenityCall call;
  call.args = {"--list",          "--radiolist",     "--title=Sign in to Murkle",
               "--text=" + escapeMarkup("How should this device sync?"),
               "--column=",       "--column=mode",   "--column=choice",
               "--hide-column=2", "--print-column=2", "--hide-header",
               "--width=520",     "--height=220",    "--ok-label=Continue",
               "--cancel-label=Cancel"};
  call.input = cell("TRUE") + cell("share") + cell("Share folders with your other devices") + cell("FALSE") +
               cell("separate") + cell("Keep this device's files separate");
  return call;
}

ZenityCall listChoiceCall(const std::string& title, const std::string& prompt, const std::vector<std::string>& items) {
  ZenityCall call;
  call.args = {"--list",          "--radiolist",      "--title=" + title,
               "--text=" + escapeMarkup(prompt),
               "--column=",       "--column=index",   "--column=item",
               "--hide-column=2", "--print-column=2", "--hide-header",
               "--width=480",     "--height=320",     "--ok-label=OK",
               "--cancel-label=Cancel"};
  // Rows are told apart by their index, so equal or odd labels cannot be confused.
  std::string input;
  for (size_t i = 0; i < items.size(); ++i) {
    input += cell(i == 0 ? "TRUE" : "FALSE") + cell(std::to_string(i)) + cell(items[i]);
  }
  call.input = std::move(input);
  return call;
}

ZenityCall folderPickerCall() {
  return {{"--file-selection", "--directory", "--title=Choose a folder to sync with Murkle"}, std::nullopt};
}

// The program name goes first, followed by the call's arguments in order.
CommandOutput ZenityDialogs::run(const ZenityCall& call) const {
  std::vector<std::string> argv{zenity_};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  return runner_(argv, call.input);
}

// A NUL byte returns cancel without showing anything.
int ZenityDialogs::messageBox(const std::string& title, const std::string& text, unsigned style, bool sensitive) {
  if (holdsNul(title) || holdsNul(text)) return kIdCancel;
  CommandOutput out = run(messageBoxCall(title, text, style, sensitive));
  const bool yesNo = (style & 0xF) == kYesNo;
  if (!out.failed()) return yesNo ? kIdYes : kIdOk;
  // zenity exits with status 1 for No; any other failure, or 1 on an OK box, counts as cancel.
  if (yesNo && out.error == "exit status 1") return kIdNo;
  return kIdCancel;
}

// The captured output buffers are zeroed after the answer is copied; the answer itself goes to the
// caller.
std::optional<std::string> ZenityDialogs::askTextTitled(const std::string& title, const std::string& prompt,
                                                        const std::string& def, bool password) {
  if (holdsNul(title) || holdsNul(prompt) || holdsNul(def)) return std::nullopt;
  CommandOutput out = run(textEntryCall(title, prompt, def, password));
  std::optional<std::string> answer;
  if (!out.failed()) answer = withoutTrailingNewlines(out.stdoutText);
  secureWipe(out.stdoutText);
  secureWipe(out.output);
  return answer;
}

// The row keys map to mode names; any other output gives nullopt.
std::optional<std::string> ZenityDialogs::askMode() {
  CommandOutput out = run(modeChoiceCall());
  if (out.failed()) return std::nullopt;
  std::string choice = trimSpace(out.stdoutText);
  if (choice == "share") return "coordinated";
  if (choice == "separate") return "independent";
  return std::nullopt;
}

std::optional<std::string> ZenityDialogs::chooseFromList(const std::string& prompt,
                                                         const std::vector<std::string>& items) {
  // An empty list returns without showing a dialog.
  if (items.empty() || holdsNul(prompt)) return std::nullopt;
  CommandOutput out = run(listChoiceCall("Approve Device", prompt, items));
  if (out.failed()) return std::nullopt;
  std::string chosen = lastNonEmptyLine(out.stdoutText);
  // Only 1–9 decimal digits pass, so stoul cannot overflow or throw; output such as "12a" is
  // rejected.
  if (chosen.empty() || chosen.size() > 9 || chosen.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // For example, "2" with three items returns items[2], and "3" falls to nullopt.
  size_t index = std::stoul(chosen);
  if (index >= items.size()) return std::nullopt;
  return items[index];
}

// A blank path gives nullopt, like a cancel.
std::optional<std::string> ZenityDialogs::pickFolder() {
  CommandOutput out = run(folderPickerCall());
  if (out.failed()) return std::nullopt;
  std::string path = withoutTrailingNewlines(out.stdoutText);
  if (isBlank(path)) return std::nullopt;
  return path;
}

void ZenityDialogs::copyToClipboard(const std::string& text) { copyText(text); }

void ZenityDialogs::openPath(const std::string& path) { openInFileManager(path); }

}  // namespace murkle::tray
