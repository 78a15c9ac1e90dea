/*
 * Checks the argument rules of account init. parseMode normalises the --mode value, and
 * toSyncFolders turns local=prefix strings into sync folder entries; each fails with a message
 * quoting the offending value.
 */
#include <gtest/gtest.h>

#include "account/init.h"
#include "base/error.h"

namespace murkle::account {
namespace {

// Returns the thrown message, or "(no error)", so a missing throw shows up as a plain text
// mismatch.
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ParseMode, LowersTrimsAndRefusesOthers) {
  EXPECT_EQ(parseMode("coordinated"), "coordinated");
  EXPECT_EQ(parseMode("  Independent \t"), "independent");
  // A blank value falls back to coordinated. A rejected value is quoted lower-cased and trimmed,
  // with a newline shown escaped.
  EXPECT_EQ(parseMode("   "), "coordinated");
  EXPECT_EQ(errorText([] { parseMode(" Shared "); }),
            "invalid --mode \"shared\": must be 'coordinated' or 'independent'");
  EXPECT_EQ(errorText([] { parseMode("co\nord"); }),
            "invalid --mode \"co\\nord\": must be 'coordinated' or 'independent'");
}

TEST(ToSyncFolders, SplitsAtFirstEqualsAndMarksFirstPrimary) {
  // The split is at the first '=', so "Photos=2024" stays whole. Both sides are trimmed and only
  // the first entry is primary.
  auto folders = toSyncFolders({"~/Documents=Documents", " /data/pics = Photos=2024 "});
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], (config::SyncFolder{"~/Documents", "Documents", true}));
  EXPECT_EQ(folders[1], (config::SyncFolder{"/data/pics", "Photos=2024", false}));
  EXPECT_TRUE(toSyncFolders({}).empty());
}

TEST(ToSyncFolders, RefusesIncompleteValues) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"~/Documents", "--folder \"~/Documents\" must be in local=prefix form"},
      {"=Docs", "--folder \"=Docs\" must supply both a local path and a prefix"},
      {"/x=  ", "--folder \"/x=  \" must supply both a local path and a prefix"},
  };
  for (const auto& c : cases) {
    // The valid first entry shows that one bad entry makes the whole call throw, and the message
    // names only that entry.
    EXPECT_EQ(errorText([&] { toSyncFolders({"/ok=Ok", c.value}); }), c.want);
  }
}

}  // namespace
}  // namespace murkle::account
