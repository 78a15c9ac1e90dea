#pragma once
// Scripted stand-ins for the user and the daemon: dialogs that answer from a script
// and record what was shown, and a command runner that answers per command line.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/bridge.h"
#include "tray/dialogs.h"

namespace murkle::tray::testing {

struct Shown {
  std::string kind;  // "message", "text", "mode", "list", "folder", "clipboard", "open"
  std::string title;
  std::string text;  // message text, prompt, clipboard text or opened path
  unsigned style = 0;
  bool sensitive = false;
  bool password = false;
  std::string def;
  std::vector<std::string> items;
};

class ScriptedDialogs : public Dialogs {
 public:
  // Answers in the order the dialogs will ask. Message boxes answer `messageAnswer`
  // unless a Yes/No answer is queued with answerYesNo.
  void answerText(std::optional<std::string> a) { push("text", std::move(a)); }
  void answerMode(std::optional<std::string> a) { push("mode", std::move(a)); }
  void answerList(std::optional<std::string> a) { push("list", std::move(a)); }
  void answerFolder(std::optional<std::string> a) { push("folder", std::move(a)); }
  void answerYesNo(bool yes) { push("yesno", yes ? std::optional<std::string>("yes") : std::nullopt); }
  // Runs inside the next dialog call, before it answers (to hold a handler busy).
  void onNextDialog(std::function<void()> hook);

  int messageBox(const std::string& title, const std::string& text, unsigned style, bool sensitive) override;
  std::optional<std::string> askTextTitled(const std::string& title, const std::string& prompt, const std::string& def,
                                           bool password) override;
  std::optional<std::string> askMode() override;
  std::optional<std::string> chooseFromList(const std::string& prompt, const std::vector<std::string>& items) override;
  std::optional<std::string> pickFolder() override;
  void copyToClipboard(const std::string& text) override;
  void openPath(const std::string& path) override;

  std::vector<Shown> shown() const;
  // The message boxes only.
  std::vector<Shown> messages() const;
  // Fails the test unless every scripted answer was used.
  void expectScriptUsed() const;

 private:
  void push(std::string kind, std::optional<std::string> a);
  std::optional<std::string> pop(const std::string& kind, Shown s);

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::optional<std::string>>> script_;
  std::vector<Shown> shown_;
  std::function<void()> hook_;
};

struct Call {
  std::vector<std::string> args;  // after the program path
  std::optional<std::string> input;
};

// Answers each daemon command by its argument list; unknown commands fail with
// "exit status 2" and record themselves.
class ScriptedDaemon {
 public:
  // Joined arguments ("status --json") to the answer. Answers queue up in order; the
  // last one keeps answering until a new one is set, which then replaces it.
  void on(const std::string& command, CommandOutput answer);
  void onJson(const std::string& command, const std::string& json) { on(command, {json, json, ""}); }
  void onFailure(const std::string& command, const std::string& output) { on(command, {"", output, "exit status 1"}); }
  // A function that decides per call (for answers that depend on earlier calls).
  void onCall(const std::string& command, std::function<CommandOutput(const Call&)> fn);

  Syncd syncd(const std::string& bin = "/opt/murkle/murkle-syncd");
  std::vector<Call> calls() const;
  // The calls' commands, such as "enrolled" or "folders add".
  std::vector<std::string> commands() const;

 private:
  CommandOutput answer(const std::vector<std::string>& argv, const std::optional<std::string>& input);

  mutable std::mutex mu_;
  struct Answers {
    std::vector<CommandOutput> queue;
    bool lastUsed = false;
  };
  std::map<std::string, Answers> answers_;
  std::map<std::string, std::function<CommandOutput(const Call&)>> functions_;
  std::vector<Call> calls_;
};

// "a b c" for a list of words.
std::string joinWords(const std::vector<std::string>& words);

}  // namespace murkle::tray::testing
