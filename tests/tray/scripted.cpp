#include "tray/scripted.h"

#include <gtest/gtest.h>

namespace murkle::tray::testing {

// Joins with single spaces: {"folders","add"} gives "folders add", and an empty list gives an
// empty string.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

void ScriptedDialogs::push(std::string kind, std::optional<std::string> a) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(kind), std::move(a));
}

void ScriptedDialogs::onNextDialog(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// The script is strict first-in first-out: a text, mode, list or folder dialog must meet an entry
// of its own kind at the front; otherwise a failure is recorded, the entry stays, and nullopt is
// returned.
std::optional<std::string> ScriptedDialogs::pop(const std::string& kind, Shown s) {
  std::function<void()> hook;
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    shown_.push_back(s);
    // The hook is taken out under the lock so it fires for one dialog only, and it runs after the
    // lock is released so it may block without stalling other dialogs or their recording.
    hook = std::exchange(hook_, nullptr);
    if (kind != "message") {
      if (script_.empty()) {
        ADD_FAILURE() << "unscripted " << kind << " dialog: " << s.text;
      } else if (script_.front().first != kind) {
        ADD_FAILURE() << "expected a " << script_.front().first << " dialog, got " << kind << ": " << s.text;
      } else {
        answer = script_.front().second;
        script_.erase(script_.begin());
      }
    } else if (!script_.empty() && script_.front().first == "yesno") {
      answer = script_.front().second;
      script_.erase(script_.begin());
    } else {
      answer = "ok";
    }
  }
  if (hook) hook();
  return answer;
}

int ScriptedDialogs::messageBox(const std::string& title, const std::string& text, unsigned style, bool sensitive) {
  Shown s{"message", title, text, style, sensitive, false, "", {}};
  const bool yesNo = (style & 0xF) == kYesNo;
  // Every message box pops, so a queued yes/no answer is used up even by a box that is not Yes/No.
  // A Yes/No box with nothing queued gets "ok" and so returns kIdNo, as answerYesNo(false) does,
  // since it queues nullopt.
  auto answer = pop("message", s);
  if (!yesNo) return kIdOk;
  return answer == "yes" ? kIdYes : kIdNo;
}

std::optional<std::string> ScriptedDialogs::askTextTitled(const std::string& title, const std::string& prompt,
                                                          const std::string& def, bool password) {
  return pop("text", Shown{"text", title, prompt, 0, false, password, def, {}});
}

std::optional<std::string> ScriptedDialogs::askMode() { return pop("mode", Shown{"mode", "", "", 0, false, false, "", {}}); }

std::optional<std::string> ScriptedDialogs::chooseFromList(const std::string& prompt,
                                                           const std::vector<std::string>& items) {
  return pop("list", Shown{"list", "", prompt, 0, false, false, "", items});
}

std::optional<std::string> ScriptedDialogs::pickFolder() {
  return pop("folder", Shown{"folder", "", "", 0, false, false, "", {}});
}

// Clipboard copies and opened paths are only recorded; they take no script entry and do not fire
// the hook.
void ScriptedDialogs::copyToClipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  shown_.push_back(Shown{"clipboard", "", text, 0, false, false, "", {}});
}

void ScriptedDialogs::openPath(const std::string& path) {
  std::lock_guard lock(mu_);
  shown_.push_back(Shown{"open", "", path, 0, false, false, "", {}});
}

std::vector<Shown> ScriptedDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<Shown> ScriptedDialogs::messages() const {
  std::vector<Shown> out;
  for (const auto& s : shown()) {
    if (s.kind == "message") out.push_back(s);
  }
  return out;
}

void ScriptedDialogs::expectScriptUsed() const {
  std::lock_guard lock(mu_);
  EXPECT_TRUE(script_.empty()) << script_.size() << " scripted answers left, next: " << script_.front().first;
}

void ScriptedDaemon::on(const std::string& command, CommandOutput answer) {
  std::lock_guard lock(mu_);
  Answers& a = answers_[command];
  // Once the last queued answer has been handed out, the next on() replaces it rather than
  // appending: on(A), on(B) answers A, then B for good; a later on(C) clears B and answers C.
  if (a.lastUsed) a.queue.clear();
  a.lastUsed = false;
  a.queue.push_back(std::move(answer));
}

void ScriptedDaemon::onCall(const std::string& command, std::function<CommandOutput(const Call&)> fn) {
  std::lock_guard lock(mu_);
  functions_[command] = std::move(fn);
}

Syncd ScriptedDaemon::syncd(const std::string& bin) {
  // The lambda keeps a pointer to this daemon, so the daemon must outlive the Syncd and any copy
  // of it.
  return Syncd(bin, [this](const std::vector<std::string>& argv, const std::optional<std::string>& input) {
    return answer(argv, input);
  });
}

CommandOutput ScriptedDaemon::answer(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  // argv[0] is the program path and is dropped.
  Call call{std::vector<std::string>(argv.begin() + 1, argv.end()), input};
  std::function<CommandOutput(const Call&)> fn;
  CommandOutput out{"", "murkle-syncd: unscripted command\n", "exit status 2"};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // The longest scripted command that starts the argument list answers.
    std::string best;
    // Tries the longest prefix first: for "status --json" it checks "status --json", then
    // "status", and stops at the first key known to either map.
    for (size_t n = call.args.size(); n > 0 && best.empty(); --n) {
      std::string key = joinWords(std::vector<std::string>(call.args.begin(), call.args.begin() + n));
      if (functions_.count(key) || answers_.count(key)) best = key;
    }
    // A function registered under the same key wins over queued answers.
    if (functions_.count(best)) {
      fn = functions_[best];
    } else if (answers_.count(best)) {
      Answers& a = answers_[best];
      out = a.queue.front();
      // The last answer is kept rather than erased, so once on() has run for a key its queue is
      // never empty.
      if (a.queue.size() > 1) {
        a.queue.erase(a.queue.begin());
      } else {
        a.lastUsed = true;
      }
    }
  }
  // The function runs outside the lock, so it may sleep or call calls() without blocking other
  // commands.
  return fn ? fn(call) : out;
}

std::vector<Call> ScriptedDaemon::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedDaemon::commands() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) {
    std::vector<std::string> words;
    for (const auto& a : c.args) {
      // Stops at the first "--" flag: "status --json" becomes "status", and "folders add --path x"
      // becomes "folders add".
      if (a.rfind("--", 0) == 0) break;
      words.push_back(a);
    }
    out.push_back(joinWords(words));
  }
  return out;
}

}  // namespace murkle::tray::testing
