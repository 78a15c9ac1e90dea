// The pure text operations behind the menu and the action messages.

#include <gtest/gtest.h>

#include "tray/action_text.h"
#include "tray/bridge.h"
#include "tray/dialogs.h"
#include "tray/log_dir.h"
#include "tray/status_text.h"

namespace murkle::tray {
namespace {

// A fixed instant keeps every relative-time expectation independent of the clock.
Time base() { return Time::parse("2024-05-01T12:00:00Z"); }

// Boundaries: under 45 s, negative included, is "just now"; minutes round to nearest (90 s gives
// 2); 3599 s still reads "60 min ago" before hours start at 3600; hours round at the half hour (23
// h 30 min gives 24); 24 up to 48 h is "yesterday"; days round down (71 h gives 2).
TEST(StatusText, HumanizeSinceBoundaries) {
  struct Case {
    int64_t seconds;
    const char* want;
  } cases[] = {
      {-30, "just now"},         {44, "just now"},        {45, "1 min ago"},
      {89, "1 min ago"},         {90, "2 min ago"},       {149, "2 min ago"},
      {150, "3 min ago"},        {3599, "60 min ago"},    {3600, "1 hour ago"},
      {89 * 60, "1 hour ago"},   {90 * 60, "2 hours ago"}, {23 * 3600 + 1799, "23 hours ago"},
      {23 * 3600 + 1800, "24 hours ago"}, {24 * 3600, "yesterday"}, {47 * 3600 + 59 * 60, "yesterday"},
      {48 * 3600, "2 days ago"}, {71 * 3600, "2 days ago"}, {72 * 3600, "3 days ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanizeSince(base(), base().addSeconds(c.seconds)), c.want) << c.seconds << "s";
  }
}

TEST(StatusText, TruncateKeepsWholeCharacters) {
  // Surrounding blanks are trimmed first. Text that fits comes back unchanged; longer text keeps
  // limit−1 units plus "…", so 7 letters at limit 6 give 5 and the ellipsis. Limit 1 gives "a"
  // with no ellipsis, and limit 0 gives an empty string.
  EXPECT_EQ(truncate("  short  ", 60), "short");
  EXPECT_EQ(truncate("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate("abcdefg", 6), "abcde…");
  EXPECT_EQ(truncate("abcdefg", 1), "a");
  EXPECT_EQ(truncate("abcdefg", 0), "");
  // "é" is two bytes: a cut inside it moves back to its start.
  EXPECT_EQ(truncate("aébc", 3), "a…");
}

TEST(StatusText, FolderLabelShortensLongPaths) {
  // An empty prefix reads "(root)"; paths up to 56 characters are shown whole.
  EXPECT_EQ(folderLabel("/home/ann/Photos", "Photos"), "Photos  →  /home/ann/Photos");
  EXPECT_EQ(folderLabel("/home/ann/Murkle", ""), "(root)  →  /home/ann/Murkle");
  std::string path56 = "/" + std::string(55, 'a');
  EXPECT_EQ(folderLabel(path56, "p"), "p  →  " + path56);
  std::string path70 = "/home/" + std::string(30, 'x') + "/" + std::string(33, 'y');
  ASSERT_EQ(path70.size(), 70u);
  // A 70-character path keeps its first 28 and last 27 characters around "…", 56 in all.
  EXPECT_EQ(folderLabel(path70, "p"), "p  →  " + path70.substr(0, 28) + "…" + path70.substr(43));
  // Counted in characters, not bytes.
  std::string wide;
  for (int i = 0; i < 57; ++i) wide += "é";
  std::string shortened;
  for (int i = 0; i < 28; ++i) shortened += "é";
  shortened += "…";
  for (int i = 0; i < 27; ++i) shortened += "é";
  EXPECT_EQ(folderLabel(wide, "p"), "p  →  " + shortened);
}

TEST(StatusText, DetailLine) {
  Time now = base();
  // A null status means the daemon could not be asked.
  EXPECT_EQ(detailLine(nullptr, now), "syncd not reachable");
  Status s;
  // A default Status counts zero files and has no last sync.
  EXPECT_EQ(detailLine(&s, now), "0 files · never synced");
  s.TrackedFiles = 1;
  s.LastSync = now.addSeconds(-120);
  EXPECT_EQ(detailLine(&s, now), "1 file · synced 2 min ago");
  s.TrackedFiles = 2;
  s.State = "error";
  // State "error" alone does not change the line; only a non-empty LastError does.
  EXPECT_EQ(detailLine(&s, now), "2 files · synced 2 min ago");
  s.LastError = "  pull: " + std::string(70, 'e') + "  ";
  // The error is trimmed, then cut to 60: "pull: " plus 53 letters is 59 characters, and the
  // ellipsis makes 60.
  EXPECT_EQ(detailLine(&s, now), "Error: pull: " + std::string(53, 'e') + "…");
  EXPECT_EQ(stateLabel("up_to_date"), "Up to date");
  // Labels match exactly; a differently cased name is "Unknown".
  EXPECT_EQ(stateLabel("Idle"), "Unknown");
}

TEST(ActionText, ErrorDetails) {
  std::string many;
  for (int i = 1; i <= 10; ++i) many += "  line " + std::to_string(i) + "  \r\n\r\n";
  // Lines are trimmed of blanks and carriage returns, blank lines are dropped, and the last eight
  // are kept.
  EXPECT_EQ(daemonErrorDetail(many), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  // Output with nothing readable falls back to the logs-folder hint.
  EXPECT_EQ(daemonErrorDetail(" \r\n \n"), logDirHint());
  EXPECT_NE(logDirHint().find("murkle/logs/"), std::string::npos);

  // The password prompt echoed before the error is removed.
  EXPECT_EQ(signInErrorDetail("Account password: error: login failed: AUTH_FAILED\n"),
            "error: login failed: AUTH_FAILED");
  // Sign-in keeps the last six lines, two fewer than daemon errors.
  EXPECT_EQ(signInErrorDetail(many), "line 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  // An echoed prompt with nothing after it gives fixed guidance text.
  EXPECT_EQ(signInErrorDetail("Account password: \n").rfind("Enrollment did not complete and init produced no output. "
                                                           "Check the server URL and ",
                                                           0),
            0u);

  // The token is trimmed first and then replaced by "…" where it appears in the message.
  EXPECT_EQ(joinErrorDetail("error: enroll: token tok-123 is expired\n", " tok-123 "),
            "error: enroll: token … is expired");
  // Returns the first non-blank line, trimmed on the left only.
  EXPECT_EQ(firstLine("  \n first \nsecond"), "first ");
}

TEST(ActionText, RecoveryCodesBlock) {
  std::string banner = "=== RECOVERY CODES (save these somewhere safe) ===";
  std::string closing(40, '=');
  std::string out = "Registered account.\n" + banner + "\nEach code works once.\n 1. AAAA-BBBB\n 2. CCCC-DDDD\n" +
                    closing + "\n\nEnrolled device.\n";
  // The block runs from the banner through the closing line of 40 equals signs, with nothing after
  // it.
  EXPECT_EQ(recoveryCodesBlock(out),
            banner + "\nEach code works once.\n 1. AAAA-BBBB\n 2. CCCC-DDDD\n" + closing);
  EXPECT_EQ(recoveryCodesBlock("Enrolled device.\n"), std::nullopt);
  // Removing the block also removes one newline after it, which leaves the blank line that
  // followed.
  EXPECT_EQ(withoutRecoveryCodes(out), "Registered account.\n\nEnrolled device.\n");
  // Without a closing line the block runs to the end; 18 equals signs do not close it.
  std::string open = banner + "\n" + std::string(18, '=') + "\n 1. X\n\n";
  EXPECT_EQ(recoveryCodesBlock(open), banner + "\n" + std::string(18, '=') + "\n 1. X");
}

TEST(ActionText, ExpiryAndAddDeviceMessage) {
  // Under a minute reads "less than a minute"; otherwise minutes round to nearest, so 89 s gives
  // 1, 90 s gives 2 and 600 s below gives 10.
  EXPECT_EQ(humanizeExpiry(0), "a short time");
  EXPECT_EQ(humanizeExpiry(59), "less than a minute");
  EXPECT_EQ(humanizeExpiry(60), "about 1 minute");
  EXPECT_EQ(humanizeExpiry(89), "about 1 minute");
  EXPECT_EQ(humanizeExpiry(90), "about 2 minutes");
  EXPECT_EQ(humanizeExpiry(900), "about 15 minutes");

  // The server URL is trimmed, and a blank one leaves the Server line out.
  std::string m = addDeviceMessage({"tok-1", 600, " http://h:8080 "});
  EXPECT_NE(m.find("enter:\n\nServer:  http://h:8080\nToken:   tok-1\n\nValid for about 10 minutes, one time only. "),
            std::string::npos);
  EXPECT_EQ(addDeviceMessage({"tok-1", 600, "  "}).find("Server:"), std::string::npos);
}

TEST(ActionText, ApproveLabelsTellSameNamedDevicesApart) {
  DevicesReport r;
  r.Devices = {{"id-self", "laptop", "pending", {}, {}, true},
               {"id-aaaa-1111", "laptop", "pending", {}, {}, false},
               {"id-bbbb-2222", " laptop ", " PENDING ", {}, {}, false},
               {"id-cccc-3333", "", "active", {}, {}, false},
               {"id-dddd-4444", "  ", "pending", {}, {}, false}};
  // Three remain: the entry whose last field is true and the active one are dropped, and status is
  // compared after trimming and without regard to case.
  auto pending = pendingDevices(r);
  ASSERT_EQ(pending.size(), 3u);
  auto labels = approvePickLabels(pending);
  // Names are trimmed, a blank name reads "(unnamed device)", and the id ends every label, so the
  // two "laptop" entries differ.
  EXPECT_EQ(labels, (std::vector<std::string>{"laptop  —  id-aaaa-1111", "laptop  —  id-bbbb-2222",
                                              "(unnamed device)  —  id-dddd-4444"}));
  for (size_t i = 0; i < labels.size(); ++i) {
    // Padding and a trailing newline around the chosen label are tolerated.
    auto d = deviceForLabel("  " + labels[i] + "\n", pending);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ID, pending[i].ID);
  }
  // A label changed on the way still finds its device by the id at its end.
  EXPECT_EQ(deviceForLabel("laptop - id-bbbb-2222", pending)->ID, "id-bbbb-2222");
  EXPECT_FALSE(deviceForLabel("something else", pending));

  EXPECT_EQ(deviceDisplayName(pending[0]), "laptop");
  // Without a name the display reads "device " plus the id's first 8 characters; the 5-character
  // id below gives "the device" instead.
  EXPECT_EQ(deviceDisplayName(pending[2]), "device id-dddd-");
  EXPECT_EQ(deviceDisplayName({"short", "", "", {}, {}, false}), "the device");
  EXPECT_EQ(approveConfirmMessage(pending[2]),
            "Approve this device so it can decrypt your files?\n\nName:    (unnamed device)\nDevice:  id-dddd-4444\n\n"
            "Approval seals your account key to it. Only approve a device you just set up and trust.");
}

TEST(ActionText, FolderMessages) {
  // The last two path components match ignoring case and a trailing slash, and the note names the
  // parent.
  EXPECT_EQ(nestedFolderNote("/data/Work/Work/"),
            "That's a nested Work folder (Work inside Work) — you may have meant the parent folder /data/Work.");
  EXPECT_EQ(nestedFolderNote("/data/work/Work").empty(), false);
  EXPECT_EQ(nestedFolderNote("/data/Work/Docs"), "");
  EXPECT_EQ(nestedFolderNote("/data/Фото/фото").empty(), false);  // case is ignored beyond ASCII too
  // A path with a single component, or the root, has no parent to repeat.
  EXPECT_EQ(nestedFolderNote("/Work"), "");
  EXPECT_EQ(nestedFolderNote("/"), "");
  // The path is trimmed, and the prefix gets a trailing slash.
  EXPECT_EQ(addFolderSuccessMessage(" /data/Docs ", "Docs"), "Now syncing:\n/data/Docs  →  Docs/");
  EXPECT_EQ(addFolderSuccessMessage("/data/Work/Work", "Work"),
            "Now syncing:\n/data/Work/Work  →  Work/\n\n" + nestedFolderNote("/data/Work/Work"));

  EXPECT_TRUE(isPermissionDenied("error: open /x: Permission denied"));
  // The errno name alone also counts.
  EXPECT_TRUE(isPermissionDenied("EACCES"));
  EXPECT_FALSE(isPermissionDenied("error: no such file or directory"));

  // Uses the last path component, trimmed; the root, "." or an empty path falls back to "Folder".
  EXPECT_EQ(defaultPrefix("/data/Photos/"), "Photos");
  EXPECT_EQ(defaultPrefix("/data/ Photos "), "Photos");
  EXPECT_EQ(defaultPrefix("/"), "Folder");
  EXPECT_EQ(defaultPrefix("/data/."), "Folder");
  EXPECT_EQ(defaultPrefix(""), "Folder");
}

TEST(DialogText, ConfirmAndGuidance) {
  // The hint to click Yes is added only for a verb that is neither blank nor "yes" in any case.
  EXPECT_EQ(confirmText("Sure?", "yes"), "Sure?");
  EXPECT_EQ(confirmText("Sure?", "YES"), "Sure?");
  EXPECT_EQ(confirmText("Sure?", "  "), "Sure?");
  EXPECT_EQ(confirmText("Sure?", "Overwrite"), "Sure?\n\nClick Yes to Overwrite.");
  std::string g = permGuidanceMessage(" /data/x ");
  // The path is trimmed, and an empty path gets the wording without a colon.
  EXPECT_EQ(g.rfind("Murkle can't read this folder:\n\n/data/x\n\nCheck that:\n", 0), 0u);
  EXPECT_EQ(permGuidanceMessage("").rfind("Murkle can't read this folder.\n\nCheck that:\n", 0), 0u);
  // 26 is the length of the closing sentence.
  EXPECT_EQ(g.substr(g.size() - 26), "Then try Add Folder again.");
}

}  // namespace
}  // namespace murkle::tray
