// The zenity dialogs: every text is one argument (or standard input), markup and
// mnemonics cannot change what is shown, and answers are read back faithfully.

#include <gtest/gtest.h>

#include "tray/zenity.h"

namespace murkle::tray {
namespace {

using Args = std::vector<std::string>;

// Matches whole arguments only, so text that merely appears inside a longer argument such as
// "--text=..." does not count.
bool has(const Args& args, const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); }

// A zenity stand-in answering with a fixed run result and recording the last call.
struct FakeZenity {
  // Run result returned to every call; the tests read its fields as standard output first and an
  // error text third.
  CommandOutput answer;
  Args argv;
  std::optional<std::string> input;
  // The runner captures this, so the FakeZenity must outlive the returned dialogs; each call
  // overwrites argv and input.
  ZenityDialogs dialogs() {
    return ZenityDialogs("/usr/bin/zenity", [this](const Args& a, const std::optional<std::string>& in) {
      argv = a;
      input = in;
      return answer;
    });
  }
};

TEST(ZenityCalls, UserTextCannotBecomeOptionsOrMarkup) {
  // Mixes an option prefix, markup, an ampersand, quotes, mnemonic underscores and a newline in
  // one string.
  const std::string hostile = "--forms <b>it's</b> & ‘quoted’ _x_\nline two";
  auto box = messageBoxCall("Approve Device", hostile, kYesNo | kIconExclamation, false);
  EXPECT_TRUE(has(box.args, "--question"));
  EXPECT_TRUE(has(box.args, "--text=" + hostile));
  EXPECT_TRUE(has(box.args, "--no-markup"));
  EXPECT_TRUE(has(box.args, "--ok-label=Yes"));
  EXPECT_TRUE(has(box.args, "--cancel-label=No"));
  // "--forms" survives only inside the single "--text=" argument, never as an argument of its own.
  EXPECT_FALSE(has(box.args, "--forms"));
  EXPECT_TRUE(has(messageBoxCall("t", "x", kOk | kIconExclamation, false).args, "--warning"));
  EXPECT_TRUE(has(messageBoxCall("t", "x", kOk | kIconInformation, false).args, "--info"));

  // Secrets come in on standard input only.
  auto secret = messageBoxCall("Save your recovery codes", "CODE-1234", kOk | kIconExclamation, true);
  EXPECT_EQ(secret.input, std::optional<std::string>("CODE-1234"));
  // Every argument is checked, so the code may reach zenity only through standard input.
  for (const auto& a : secret.args) EXPECT_EQ(a.find("CODE-1234"), std::string::npos) << a;

  auto entry = textEntryCall("Sign in to Murkle", "Your_name", "--default '", true);
  // The underscore is doubled, while the entry text keeps its leading "--" and quote untouched.
  EXPECT_TRUE(has(entry.args, "--text=Your__name"));
  EXPECT_TRUE(has(entry.args, "--entry-text=--default '"));
  EXPECT_TRUE(has(entry.args, "--hide-text"));

  auto list = listChoiceCall("Approve Device", "Pick <one>", {"--all  —  id1", "two\nlines  —  id2"});
  EXPECT_TRUE(has(list.args, "--text=Pick &lt;one&gt;"));
  // Row labels, and the ids inside them, travel only on standard input.
  for (const auto& a : list.args) EXPECT_EQ(a.find("id1"), std::string::npos) << a;
  // Each row is TRUE or FALSE, then its index, then its label: the first row starts selected and a
  // newline inside a label becomes a space.
  EXPECT_EQ(list.input, std::optional<std::string>("TRUE\n0\n--all  —  id1\nFALSE\n1\ntwo lines  —  id2\n"));
  EXPECT_EQ(escapeMarkup("a&b<c>'\""), "a&amp;b&lt;c&gt;&apos;&quot;");
}

TEST(ZenityDialogsTest, AnswersAreReadBackFaithfully) {
  FakeZenity z;
  auto d = z.dialogs();

  // The trailing "\r\n" is stripped but the leading and trailing spaces of the secret are kept.
  z.answer = {"  secret with spaces  \r\n", "", ""};
  EXPECT_EQ(d.askTextTitled("t", "p", "", true), std::optional<std::string>("  secret with spaces  "));
  EXPECT_EQ(z.argv[0], "/usr/bin/zenity");
  // A non-empty error text reads as a cancelled dialog, giving nullopt.
  z.answer = {"", "", "exit status 1"};
  EXPECT_EQ(d.askTextTitled("t", "p", "", false), std::nullopt);

  // The noise line and the trailing blank line are skipped; the index line "1" selects "b".
  z.answer = {"Gtk-Message: noise\n1\n\n", "", ""};
  EXPECT_EQ(d.chooseFromList("p", {"a", "b"}), std::optional<std::string>("b"));
  // Index 7 is past the two items, so it gives nullopt rather than a choice.
  z.answer = {"7\n", "", ""};
  EXPECT_EQ(d.chooseFromList("p", {"a", "b"}), std::nullopt);
  z.argv.clear();
  // An empty list returns without running zenity at all.
  EXPECT_EQ(d.chooseFromList("p", {}), std::nullopt);
  EXPECT_TRUE(z.argv.empty());

  z.answer = {"separate\n", "", ""};
  // The dialog's words are mapped: "separate" gives "independent", "share" gives "coordinated" and
  // an empty answer gives nullopt.
  EXPECT_EQ(d.askMode(), std::optional<std::string>("independent"));
  z.answer = {"share\n", "", ""};
  EXPECT_EQ(d.askMode(), std::optional<std::string>("coordinated"));
  z.answer = {"\n", "", ""};
  EXPECT_EQ(d.askMode(), std::nullopt);

  z.answer = {"/home/ann/My Files\n", "", ""};
  EXPECT_EQ(d.pickFolder(), std::optional<std::string>("/home/ann/My Files"));

  z.answer = {"", "", ""};
  // No error means Yes, an exit status means No, and a failure to start zenity means Cancel.
  EXPECT_EQ(d.messageBox("t", "q", kYesNo | kIconExclamation, false), kIdYes);
  z.answer = {"", "", "exit status 1"};
  EXPECT_EQ(d.messageBox("t", "q", kYesNo | kIconExclamation, false), kIdNo);
  z.answer = {"", "", "exec /usr/bin/zenity: no such file or directory"};
  EXPECT_EQ(d.messageBox("t", "q", kYesNo | kIconExclamation, false), kIdCancel);
  // With zenity still failing to start, confirm gives false.
  EXPECT_FALSE(confirm(d, "t", "q", "Overwrite"));
  // A text that cannot be passed is not shown: Cancel.
  z.argv.clear();
  z.answer = {"", "", ""};
  // A NUL byte cannot be carried in an argument, so no call is made and Cancel is returned.
  EXPECT_EQ(d.messageBox("t", std::string("a\0b", 3), kYesNo, false), kIdCancel);
  EXPECT_TRUE(z.argv.empty());
}

}  // namespace
}  // namespace murkle::tray
