// The tray's actions against scripted dialogs and a scripted daemon: what is asked,
// which commands run with which input, and what the user is told.

#include <gtest/gtest.h>

#include "tray/actions.h"
#include "tray/ui_fixture.h"

namespace murkle::tray {
namespace {

using testing::Call;
using testing::Fixture;
using testing::statusJson;
using Args = std::vector<std::string>;
using namespace testing::items;

// Canned replies for the "enrolled" query. Tests register them in the order the flow is expected
// to ask, so a first kNotEnrolled followed by kEnrolled means "not enrolled before init, enrolled
// after it". The server_url and device_name fields also become the defaults of the sign-in
// prompts, as the shown[0].def and shown[4].def checks confirm.
const char* kNotEnrolled = R"({"enrolled":false,"server_url":"http://srv:9000","device_name":"desk"})";
const char* kEnrolled = R"({"enrolled":true,"server_url":"http://srv:9000","device_name":"desk"})";

// Returns the first recorded call whose first argument matches, skipping calls with no arguments.
// It returns nullopt when nothing matches, so EXPECT_FALSE(findCall(...)) asserts that a command
// never ran. Only the first word is compared, so "service" also matches "service install".
std::optional<Call> findCall(const std::vector<Call>& calls, const std::string& first) {
  for (const auto& c : calls) {
    if (!c.args.empty() && c.args[0] == first) return c;
  }
  return std::nullopt;
}

// The size check comes first so the start offset passed to compare cannot underflow. For example,
// text "ab" with suffix "abc" returns false without calling compare.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Unlike findCall, this keeps every match in recorded order, so tests can count repeats such as
// the two init runs when a config is overwritten.
std::vector<Call> callsOf(const std::vector<Call>& calls, const std::string& first) {
  std::vector<Call> out;
  for (const auto& c : calls) {
    if (!c.args.empty() && c.args[0] == first) out.push_back(c);
  }
  return out;
}

// Queues answers in the order the sign-in flow asks for them: server URL, email, password,
// one-time code, device name, then the mode choice. Getting the order wrong shifts every answer
// into the wrong prompt.
void scriptSignIn(Fixture& f, const std::string& email, const std::string& password, const std::string& mode) {
  f.dialogs.answerText("http://srv:9000");
  f.dialogs.answerText(email);
  f.dialogs.answerText(password);
  // The padding checks that the code is trimmed: the init arguments expect "--totp" "123456".
  f.dialogs.answerText(" 123456 ");
  f.dialogs.answerText("desk");
  f.dialogs.answerMode(mode);
}

// init exits non-zero after printing the codes, but the second enrolled reply says the device is
// enrolled. The flow therefore treats sign-in as a success, shows the codes and goes on to install
// the service.
TEST(SignIn, InitFailsAfterWritingConfigStillSucceedsAndShowsCodes) {
  Fixture f;
  f.daemon.onJson("enrolled", kNotEnrolled);
  // This second reply is what the flow sees after init, and it is what decides success even though
  // init failed.
  f.daemon.onJson("enrolled", kEnrolled);
  f.daemon.onJson("status", statusJson("idle", 0));
  std::string statusDuringInit;
  // The codes block is a header, one entry and a footer of 40 '='. The expected message contains
  // exactly this block, so the "error: save state" line printed after the footer must not be
  // carried into it.
  const std::string codes = "=== RECOVERY CODES ===\n 1. AAAA-BBBB\n" + std::string(40, '=');
  // The callback runs while init is in progress, which lets the test read the tray titles at that
  // moment.
  f.daemon.onCall("init", [&](const Call&) {
    statusDuringInit = f.title(kStatus) + " / " + f.title(kDetail);
    return CommandOutput{"", "Registered.\n" + codes + "\nerror: save state: disk full\n", "exit status 1"};
  });
  f.daemon.on("service install", {"", "installed\n", ""});
  // Three spaces are a password: only an empty one is refused.
  scriptSignIn(f, "ann@example.com", "   ", "independent");

  onSignIn(*f.ui);

  f.dialogs.expectScriptUsed();
  auto shown = f.dialogs.shown();
  // Prompts are recorded in order: 0 URL, 1 email, 2 password, 3 code, 4 device name, then the
  // mode choice. At least six are required before the indices below are read.
  ASSERT_GE(shown.size(), 6u);
  EXPECT_EQ(shown[0].title, "Sign in to Murkle");
  EXPECT_EQ(shown[0].text, "Murkle server URL:");
  EXPECT_EQ(shown[0].def, "http://srv:9000");
  EXPECT_EQ(shown[2].text, "Account password:");
  EXPECT_TRUE(shown[2].password);
  EXPECT_EQ(shown[4].def, "desk");
  EXPECT_EQ(statusDuringInit, "Signing in… / Enrolling this device");

  auto calls = f.daemon.calls();
  auto init = findCall(calls, "init");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->args, (Args{"init", "--password-stdin", "--server", "http://srv:9000", "--email", "ann@example.com",
                              "--device-name", "desk", "--mode", "independent", "--totp", "123456"}));
  // The password goes only on standard input, unchanged and followed by a newline: "   " becomes "
  // \n".
  EXPECT_EQ(init->input, std::optional<std::string>("   \n"));
  // After init comes an enrolled check, then the service install, then a refresh that asks
  // enrolled and status again.
  EXPECT_EQ(f.daemon.commands(),
            (std::vector<std::string>{"enrolled", "init", "enrolled", "service install", "enrolled", "status"}));

  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Save your recovery codes");
  EXPECT_EQ(messages[0].text, codes + "\n\nStore these somewhere safe. They are shown only once.");
  EXPECT_TRUE(messages[0].sensitive);
  // The refresh after success renders statusJson("idle", 0) as this title.
  EXPECT_EQ(f.title(kStatus), "Idle — nothing synced yet");
}

// A new account's codes come before the enrollment that may still fail: they are
// shown privately and never in the failure text (which reaches zenity's command line).
TEST(SignIn, FailureAfterTheCodesShowsThemPrivatelyAndKeepsThemOutOfTheError) {
  // Both enrolled replies say not enrolled, so this sign-in fails after the codes were printed.
  Fixture f;
  f.daemon.onJson("enrolled", kNotEnrolled);
  f.daemon.onJson("enrolled", kNotEnrolled);
  f.daemon.onJson("status", statusJson("idle", 0));
  const std::string codes = "=== RECOVERY CODES ===\n 9. ZZZZ-YYYY\n10. XXXX-WWWW\n" + std::string(40, '=');
  // The expected failure text is "Registered.\nerror: ...". The header, entries and footer lines
  // are cut out, and the trailing newline is dropped.
  f.daemon.onFailure("init", "Registered.\n" + codes + "\nerror: enroll: api 400 INVALID_FIELD: device_name\n");
  scriptSignIn(f, "ann@example.com", "pw", "coordinated");

  onSignIn(*f.ui);

  auto messages = f.dialogs.messages();
  // The codes message must come before the failure message, and only the codes message is marked
  // sensitive.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, "Save your recovery codes");
  EXPECT_TRUE(messages[0].sensitive);
  EXPECT_EQ(messages[1].title, "Sign in failed");
  EXPECT_FALSE(messages[1].sensitive);
  EXPECT_EQ(messages[1].text, "Registered.\nerror: enroll: api 400 INVALID_FIELD: device_name");
}

// Three separate runs. An all-space email counts as blank. An empty password is refused. A
// cancelled first prompt ends without any message, which is why exactly two messages are expected.
TEST(SignIn, BlankEmailOrEmptyPasswordEndsEarly) {
  Fixture f;
  f.daemon.onJson("enrolled", kNotEnrolled);
  f.dialogs.answerText("http://srv:9000");
  f.dialogs.answerText("   ");
  onSignIn(*f.ui);
  f.dialogs.answerText("http://srv:9000");
  f.dialogs.answerText("ann@example.com");
  f.dialogs.answerText("");
  onSignIn(*f.ui);
  // Cancel anywhere ends silently.
  f.dialogs.answerText(std::nullopt);
  onSignIn(*f.ui);

  f.dialogs.expectScriptUsed();
  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, "Sign in");
  EXPECT_EQ(messages[0].text, "Email is required.");
  // The refusals are informational: an OK button with an information icon.
  EXPECT_EQ(messages[0].style, kOk | kIconInformation);
  EXPECT_EQ(messages[1].text, "Password is required.");
  EXPECT_FALSE(findCall(f.daemon.calls(), "init"));
}

// The first init fails with the "config already exists" text. After a Yes, init runs again with
// --force appended as the last argument. The service install then fails, and its error is shown
// with a retry hint.
TEST(SignIn, OverwriteExistingConfigThenServiceFails) {
  Fixture f;
  f.daemon.onJson("enrolled", kNotEnrolled);
  f.daemon.onJson("enrolled", kEnrolled);
  f.daemon.onJson("status", statusJson("idle", 0));
  f.daemon.onFailure("init", "error: config already exists (device_id=abc); pass --force to re-init\n");
  f.daemon.on("init", {"", "Enrolled.\n", ""});
  // The service output starts with an "Account password: " prompt line. The expected message below
  // keeps only the "error: systemctl: failed" line.
  f.daemon.onFailure("service install", "Account password: \nerror: systemctl: failed\n");
  scriptSignIn(f, "ann@example.com", "pw", "coordinated");
  f.dialogs.answerYesNo(true);

  onSignIn(*f.ui);

  auto inits = callsOf(f.daemon.calls(), "init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].args.back(), "--force");
  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text,
            "A device config already exists on this computer. Overwrite it and sign in again?\n\nClick Yes to "
            "Overwrite.");
  EXPECT_EQ(messages[1].title, "Signed in, but the background service didn't start");
  EXPECT_EQ(messages[1].text,
            "Your device is enrolled and sync will run, but starting the service failed. You can retry from a "
            "terminal:\n  murkle-syncd service install\n\nerror: systemctl: failed");
}

// The codes are still shown when the service fails, and they come after the service warning:
// messages[0] is the warning and messages[1] is the codes.
TEST(SignIn, ServiceFailureStillShowsTheCodes) {
  Fixture f;
  f.daemon.onJson("enrolled", kNotEnrolled);
  f.daemon.onJson("enrolled", kEnrolled);
  f.daemon.onJson("status", statusJson("idle", 0));
  const std::string codes = "=== RECOVERY CODES ===\n 1. AAAA-BBBB\n" + std::string(40, '=');
  f.daemon.on("init", {"", "Registered.\n" + codes + "\nEnrolled.\n", ""});
  f.daemon.onFailure("service install", "error: systemctl: failed\n");
  scriptSignIn(f, "ann@example.com", "pw", "coordinated");

  onSignIn(*f.ui);

  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, "Signed in, but the background service didn't start");
  EXPECT_EQ(messages[1].title, "Save your recovery codes");
  EXPECT_TRUE(messages[1].sensitive);
}

// init exits 0 with no output while the device still reads as not enrolled. That counts as a
// failure, no service install is attempted, and the status stays "Sign in required".
TEST(SignIn, SuccessWithoutConfigIsAFailure) {
  Fixture f;
  f.daemon.onJson("enrolled", kNotEnrolled);
  f.daemon.on("init", {"", "", ""});
  scriptSignIn(f, "ann@example.com", "pw", "coordinated");
  onSignIn(*f.ui);
  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Sign in failed");
  // rfind(..., 0) == 0 is a prefix test, so anything after these opening sentences may vary.
  EXPECT_EQ(messages[0].text.rfind("Enrollment reported success but no config was written.\n\nEnrollment did not "
                                   "complete and init produced no output.",
                                   0),
            0u);
  EXPECT_FALSE(findCall(f.daemon.calls(), "service"));
  EXPECT_EQ(f.title(kStatus), "Sign in required");
}

// The join code is typed with padding. It is trimmed and sent only on standard input, and every
// copy of it in the error output is masked.
TEST(Join, CodeGoesOnStandardInputAndNeverIntoTheMessage) {
  Fixture f;
  f.daemon.onJson("enrolled", kNotEnrolled);
  std::string statusDuringJoin;
  f.daemon.onCall("join", [&](const Call&) {
    statusDuringJoin = f.title(kStatus) + " / " + f.title(kDetail);
    // The callback records the tray titles while join runs and then returns a failure whose output
    // repeats the token twice.
    return CommandOutput{"", "error: enroll: token tok-42 expired (tok-42)\n", "exit status 1"};
  });
  f.dialogs.answerText("http://srv:9000");
  f.dialogs.answerText(" tok-42 ");
  f.dialogs.answerText("desk");

  onJoin(*f.ui);

  EXPECT_EQ(statusDuringJoin, "Waiting for approval… / Approve this device from your other device");
  auto join = findCall(f.daemon.calls(), "join");
  ASSERT_TRUE(join);
  // The token is absent from the arguments, so it never appears on the daemon's command line.
  EXPECT_EQ(join->args, (Args{"join", "--server", "http://srv:9000", "--device-name", "desk"}));
  EXPECT_EQ(join->input, std::optional<std::string>("tok-42\n"));
  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Join failed");
  // Both occurrences of "tok-42" become "…", and the trailing newline is dropped.
  EXPECT_EQ(messages[0].text, "error: enroll: token … expired (…)");
  // shown[0] is the URL prompt, so shown[1] is the code prompt.
  EXPECT_EQ(f.dialogs.shown()[1].text, "Enrollment code (from “Add Device” on your other device):");
}

// The token appears in a sensitive Yes/No dialog, and a Yes copies the bare token alone. The only
// daemon command run is enroll-token: no refresh follows.
TEST(AddDevice, TokenShownPrivatelyAndCopiedAlone) {
  Fixture f;
  f.daemon.onJson("enroll-token", R"({"token":"tok-9","expires_in":600,"server_url":"http://srv:9000"})");
  f.dialogs.answerYesNo(true);
  onAddDevice(*f.ui);
  auto shown = f.dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Add Device");
  EXPECT_TRUE(shown[0].sensitive);
  EXPECT_EQ(shown[0].style, kYesNo | kIconInformation);
  EXPECT_NE(shown[0].text.find("Token:   tok-9\n"), std::string::npos);
  EXPECT_TRUE(endsWith(shown[0].text, "\n\nClick Yes to copy the code, or No to dismiss."));
  EXPECT_EQ(shown[1].kind, "clipboard");
  EXPECT_EQ(shown[1].text, "tok-9");
  EXPECT_EQ(f.daemon.commands(), (std::vector<std::string>{"enroll-token"}));

  // A second, independent fixture tests the failure path. The message wraps the bridge error text,
  // "syncd enroll-token: exit status 1: ...", under a fixed sentence.
  Fixture g;
  g.daemon.onFailure("enroll-token", "error: not enrolled\n");
  onAddDevice(*g.ui);
  auto messages = g.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Couldn't create an enrollment code.\n\nsyncd enroll-token: exit status 1: error: not "
                              "enrolled");
}

// The pending record flagged this_device is excluded. The other record is active, not pending, so
// nothing is offered and approve never runs.
TEST(Approve, OwnRecordIsNeverOffered) {
  Fixture f;
  f.daemon.onJson("devices", R"({"devices":[{"id":"self-id","name":"desk","status":"pending","this_device":true},
      {"id":"other","name":"old","status":"active"}]})");
  onApproveDevice(*f.ui);
  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text.rfind("No devices are waiting for approval.\n\nOn the new computer, run Join with Code", 0),
            0u);
  EXPECT_FALSE(findCall(f.daemon.calls(), "approve"));
}

// "Pending" with a capital letter still counts as pending, so both devices are listed. Their
// labels are the name, two spaces, an em dash, two spaces and the id, which keeps two "laptop"
// entries apart.
TEST(Approve, TwoSameNamedDevicesPickedByLabel) {
  Fixture f;
  f.daemon.onJson("devices", R"({"devices":[
      {"id":"11111111-aaaa","name":"laptop","status":"pending"},
      {"id":"22222222-bbbb","name":"laptop","status":"Pending"}]})");
  f.daemon.on("approve", {"Approved device 22222222-bbbb.\n", "Approved device 22222222-bbbb.\n", ""});
  f.daemon.onJson("enrolled", kEnrolled);
  f.daemon.onJson("status", statusJson("up_to_date", 1));
  // The list answer must match a label exactly, and it selects the second device's id for
  // approval.
  f.dialogs.answerList("laptop  —  22222222-bbbb");
  f.dialogs.answerYesNo(true);

  onApproveDevice(*f.ui);

  auto shown = f.dialogs.shown();
  // Three dialogs are shown in order: the list, the confirmation naming the id, and the result.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "Choose the device to approve:");
  EXPECT_EQ(shown[0].items, (Args{"laptop  —  11111111-aaaa", "laptop  —  22222222-bbbb"}));
  EXPECT_EQ(shown[1].title, "Approve Device");
  EXPECT_NE(shown[1].text.find("Device:  22222222-bbbb\n"), std::string::npos);
  EXPECT_TRUE(endsWith(shown[1].text, "\n\nClick Yes to Approve."));
  EXPECT_EQ(shown[2].text, "Approved laptop. It can now unseal your account key and sync.");
  EXPECT_EQ(findCall(f.daemon.calls(), "approve")->args, (Args{"approve", "--device-id", "22222222-bbbb"}));
  // A successful approval refreshes the tray, which renders statusJson("up_to_date", 1) as "Up to
  // date".
  EXPECT_EQ(f.title(kStatus), "Up to date");
}

TEST(AddFolder, NestedNoteAndPermissionGuidance) {
  Fixture f;
  f.daemon.on("folders add", {"", "added\n", ""});
  f.daemon.onJson("enrolled", kEnrolled);
  f.daemon.onJson("status", statusJson("up_to_date", 1));
  // A folder that cannot be listed for another reason than permissions still goes on.
  f.dialogs.answerFolder(" /nonexistent/Work/Work/ \n");
  onAddFolder(*f.ui);
  auto add = findCall(f.daemon.calls(), "folders");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->args, (Args{"folders", "add", "--local", "/nonexistent/Work/Work/", "--prefix", "Work"}));
  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Folder added");
  // The last two components are both "Work", so a note suggests the parent folder, written without
  // the trailing slash.
  EXPECT_EQ(messages[0].text,
            "Now syncing:\n/nonexistent/Work/Work/  →  Work/\n\nThat's a nested Work folder (Work inside Work) — you "
            "may have meant the parent folder /nonexistent/Work.");

  Fixture g;
  // A "permission denied" failure gets its own title and guidance that begins with the path. Any
  // other failure is shown as the daemon's error line, without its trailing newline.
  g.daemon.onFailure("folders add", "error: folders add: open /srv/x: permission denied\n");
  g.dialogs.answerFolder("/srv/x");
  onAddFolder(*g.ui);
  g.daemon.onFailure("folders add", "error: folders add: prefix \"x\" is taken\n");
  g.dialogs.answerFolder("/srv/x");
  onAddFolder(*g.ui);
  messages = g.dialogs.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, "Can't read that folder");
  EXPECT_EQ(messages[0].text.rfind("Murkle can't read this folder:\n\n/srv/x\n\n", 0), 0u);
  EXPECT_EQ(messages[1].title, "Add Folder failed");
  EXPECT_EQ(messages[1].text, "error: folders add: prefix \"x\" is taken");
  // Failures do not refresh.
  EXPECT_FALSE(findCall(g.daemon.calls(), "status"));
}

// Status cannot be read, so the toggle treats sync as running and calls pause. Here pause's output
// "\n error: cannot write paused flag \nmore\n" becomes "error: cannot write paused flag ": the
// leading newline, the leading space and the "more" line are dropped, and the trailing space
// stays.
TEST(TogglePause, UnreadableStatusMeansPause) {
  Fixture f;
  f.daemon.onFailure("status", "error: broken\n");
  f.daemon.onFailure("pause", "\n error: cannot write paused flag \nmore\n");
  onTogglePause(*f.ui);
  EXPECT_EQ(callsOf(f.daemon.calls(), "pause").size(), 1u);
  EXPECT_TRUE(callsOf(f.daemon.calls(), "resume").empty());
  auto messages = f.dialogs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Pause/Resume failed");
  EXPECT_EQ(messages[0].text, "error: cannot write paused flag ");

  // When the status reports paused, the toggle calls resume instead. A success shows no message.
  Fixture g;
  g.daemon.onJson("status", statusJson("paused", 1, true));
  g.daemon.on("resume", {"", "", ""});
  onTogglePause(*g.ui);
  EXPECT_EQ(callsOf(g.daemon.calls(), "resume").size(), 1u);
  EXPECT_TRUE(g.dialogs.messages().empty());
}

TEST(Reset, ConfirmedRunsResetWithSync) {
  Fixture f;
  // No Yes/No answer is scripted, so the confirmation is declined. It is still recorded, and it
  // becomes messages[0] below.
  onReset(*f.ui);  // No: nothing runs
  EXPECT_TRUE(f.daemon.calls().empty());

  f.daemon.on("sync reset", {"", "reset done\n", ""});
  f.daemon.onJson("enrolled", kEnrolled);
  f.daemon.onJson("status", statusJson("syncing", 1));
  f.dialogs.answerYesNo(true);
  onReset(*f.ui);
  // The reset arguments end with --sync, so a re-download follows the reset.
  EXPECT_EQ(findCall(f.daemon.calls(), "sync")->args, (Args{"sync", "reset", "--sync"}));
  auto messages = f.dialogs.messages();
  // Three messages: the declined confirmation, the accepted one, and the result.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].title, "Reset & Re-download");
  EXPECT_TRUE(endsWith(messages[1].text, "Continue?\n\nClick Yes to Reset & Re-download."));
  EXPECT_EQ(messages[2].title, "Reset complete");
}

}  // namespace
}  // namespace murkle::tray
