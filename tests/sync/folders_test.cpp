/*
 * Tests the folder layer of sync. normalizePrefix cleans a cloud prefix, and resolveFolders turns
 * configuration into a validated folder list with one primary. FolderSet routes cloud paths to
 * local folders and looks for clashes on disk. Results and error texts are compared word for word,
 * so a changed message in the code must be changed here too. The on-disk test builds a scratch
 * tree in the temp directory and removes it before and after.
 */
#include "sync/folders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"

namespace murkle::sync {
namespace {

namespace fs = std::filesystem;

// The SyncRoot set here never shows up in results: when SyncFolders is non-empty, the resolved
// list holds just those folders (ResolveValidation gets two back from two entries).
config::Config withFolders(std::vector<SyncFolder> f) {
  config::Config c;
  c.SyncRoot = "/home/u/Murkle";
  c.SyncFolders = std::move(f);
  return c;
}

// Turns a thrown Error into its message and acceptance into an empty string, so a config that must
// pass can be checked against "".
std::string resolveError(const config::Config& c) {
  try {
    resolveFolders(c);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(Folders, NormalizePrefix) {
  struct Case {
    std::string raw, want, error;
  };
  // Backslashes become slashes, and surrounding spaces and slashes are dropped, so " \Photos\2024/
  // " gives Photos/2024. A lone slash or empty input is the empty (root) prefix. Empty, . and ..
  // segments are refused. .murkle is reserved as a whole first segment and only in that exact
  // case: .Murkle passes unchanged.
  const Case cases[] = {
      {" \\Photos\\2024/ ", "Photos/2024", ""},
      {"/", "", ""},
      {"", "", ""},
      {"a//b", "", "invalid prefix \"a//b\": bad segment \"\""},
      {"a/./b", "", "invalid prefix \"a/./b\": bad segment \".\""},
      {"x/../y", "", "invalid prefix \"x/../y\": bad segment \"..\""},
      {".murkle", "", "prefix \".murkle\" is reserved for system state"},
      {".murkle/x", "", "prefix \".murkle/x\" is reserved for system state"},
      {".Murkle", ".Murkle", ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(normalizePrefix(c.raw), c.want) << c.raw;
    } else {
      try {
        normalizePrefix(c.raw);
        // Reached only when normalizePrefix returned instead of throwing.
        ADD_FAILURE() << "no error for " << c.raw;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// With no SyncFolders, SyncRoot alone becomes one primary folder with the empty prefix. Its text
// is kept as stored, so a relative root stays relative. This differs from a relative local_path in
// SyncFolders, which is made absolute (ok[1] below).
TEST(Folders, ResolveLegacyRootKeepsStoredText) {
  config::Config c;
  c.SyncRoot = "rel/Murkle";
  auto f = resolveFolders(c);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].LocalPath, "rel/Murkle");
  EXPECT_EQ(f[0].Prefix, "");
  EXPECT_TRUE(f[0].Primary);
}

TEST(Folders, ResolveValidation) {
  // Local paths are trimmed and lose a trailing slash, and prefixes are normalized. The relative
  // path rel is resolved against the current directory.
  auto ok = resolveFolders(withFolders({{" /a/b/ ", "\\Docs", false}, {"rel", "Photos", false}}));
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].LocalPath, "/a/b");
  EXPECT_EQ(ok[0].Prefix, "Docs");
  EXPECT_TRUE(ok[0].Primary);  // first becomes primary when none is flagged
  EXPECT_FALSE(ok[1].Primary);
  EXPECT_EQ(ok[1].LocalPath, (fs::current_path() / "rel").string());

  // An explicit primary flag wins over list position.
  auto second = resolveFolders(withFolders({{"/a", "x", false}, {"/b", "y", true}}));
  EXPECT_FALSE(second[0].Primary);
  EXPECT_TRUE(second[1].Primary);

  EXPECT_EQ(resolveError(withFolders({{"  ", "x", false}})), "sync_folders[0]: local_path is required");
  // Prefixes clash regardless of case. The error names the later index and its own spelling.
  EXPECT_EQ(resolveError(withFolders({{"/a", "Docs", false}, {"/b", "docs", false}})),
            "sync_folders[1]: duplicate prefix \"docs\"");
  // "" and "/" both normalize to the empty prefix, so the second entry would be a second root.
  EXPECT_EQ(resolveError(withFolders({{"/a", "", false}, {"/b", "/", false}})),
            "sync_folders[1]: at most one folder may use an empty prefix (the legacy root); give additional "
            "folders a unique prefix");
  // /a and /a/ are the same path once the trailing slash is trimmed.
  EXPECT_EQ(resolveError(withFolders({{"/a", "x", false}, {"/a/", "y", false}})),
            "sync_folders[1]: duplicate local_path \"/a\"");
  EXPECT_EQ(resolveError(withFolders({{"/a", "x", true}, {"/b", "y", true}})),
            "sync_folders: more than one folder flagged primary");
  EXPECT_EQ(resolveError(withFolders({{"/a", "a//b", false}})),
            "sync_folders[0]: invalid prefix \"a//b\": bad segment \"\"");
  // Local paths compare case-sensitively.
  EXPECT_EQ(resolveError(withFolders({{"/A", "x", false}, {"/a", "y", false}})), "");
}

TEST(Folders, Routing) {
  FolderSet set({{"/root", "", false}, {"/photos", "Photos", false}, {"/work", "Work", true},
                 {"/ab", "a/b", false}, {"/a", "a", false}});
  struct Case {
    std::string cloud;
    bool ok;
    std::string local, rel;
  };
  const Case cases[] = {
      {"photos/a.jpg", true, "/photos", "a.jpg"},
      {"Photos", false, "", ""},
      {".murkle/system/x", true, "/work", ".murkle/system/x"},
      {".murkle", true, "/work", ".murkle"},
      {"a/b/c", true, "/ab", "c"},
      {"a/bc", true, "/a", "bc"},
      {"notes.txt", true, "/root", "notes.txt"},
      {"Work\\sub\\x", true, "/work", "sub/x"},
      {"PHOTOS/Sub/IMG.JPG", true, "/photos", "Sub/IMG.JPG"},
  };
  for (const auto& c : cases) {
    auto r = set.split(c.cloud);
    ASSERT_EQ(r.has_value(), c.ok) << c.cloud;
    if (!c.ok) continue;
    EXPECT_EQ(r->folder.LocalPath, c.local) << c.cloud;
    EXPECT_EQ(r->rel, c.rel) << c.cloud;
    // localFor joins the routed folder's LocalPath and the remainder with a slash.
    EXPECT_EQ(*set.localFor(c.cloud), c.local + "/" + c.rel);
  }

  // With no empty-prefix folder, a path that no prefix owns has nowhere to go.
  FolderSet noRoot({{"/photos", "Photos", true}});
  EXPECT_FALSE(noRoot.split("Docs/x").has_value());
  EXPECT_FALSE(noRoot.localFor("Docs/x").has_value());

  // prefixOwnerForEmptyRoot matches its argument the same way, ignoring case and accepting
  // backslashes.
  ASSERT_NE(set.prefixOwnerForEmptyRoot("photos\\2024"), nullptr);
  EXPECT_EQ(set.prefixOwnerForEmptyRoot("photos\\2024")->LocalPath, "/photos");
  // First match in list order, not the longest.
  EXPECT_EQ(set.prefixOwnerForEmptyRoot("a/b/c")->LocalPath, "/ab");
  EXPECT_EQ(set.prefixOwnerForEmptyRoot("other"), nullptr);
}

// collidingRootSubdir returns root/name when that directory exists under the root folder, and
// nothing for a missing or empty name. collisionScrubPath returns the root-folder path only when
// it is an existing regular file. claimableSiblingCollision is false inside the root folder and
// false in a set with no empty-prefix folder.
TEST(Folders, CollisionsOnDisk) {
  // The process id keeps concurrent runs apart. The first remove_all clears leftovers from an
  // earlier run with the same id.
  fs::path tmp = fs::temp_directory_path() / ("murkle-folders-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "root" / "Photos");
  fs::create_directories(tmp / "root" / "Docs");
  std::ofstream(tmp / "root" / "Docs" / "a.txt") << "x";
  std::string root = (tmp / "root").string();
  FolderSet set({{root, "", true}, {(tmp / "docs").string(), "Docs", false}});

  EXPECT_EQ(*set.collidingRootSubdir("Photos"), root + "/Photos");
  EXPECT_FALSE(set.collidingRootSubdir("Music").has_value());
  EXPECT_FALSE(set.collidingRootSubdir("").has_value());

  EXPECT_EQ(*set.collisionScrubPath("Docs/a.txt"), root + "/Docs/a.txt");
  EXPECT_FALSE(set.collisionScrubPath("Docs/missing.txt").has_value());
  EXPECT_FALSE(set.collisionScrubPath("Docs").has_value());  // a directory

  EXPECT_TRUE(set.claimableSiblingCollision((tmp / "elsewhere").string()));
  EXPECT_FALSE(set.claimableSiblingCollision(root + "/Photos"));
  EXPECT_FALSE(FolderSet({{root, "x", true}}).claimableSiblingCollision("/tmp"));
  fs::remove_all(tmp);
}

// Nesting is checked in either direction on whole segments, ignoring a trailing slash or a
// trailing "/.". /SyncPhotos is therefore not under /Sync, and the comparison is case-sensitive.
TEST(Folders, NestingAndDescription) {
  EXPECT_TRUE(pathsNestedOnDisk("/Sync", "/Sync/Photos"));
  EXPECT_TRUE(pathsNestedOnDisk("/Sync/Photos/", "/Sync"));
  EXPECT_TRUE(pathsNestedOnDisk("/Sync", "/Sync/."));
  EXPECT_FALSE(pathsNestedOnDisk("/Sync", "/SyncPhotos"));
  EXPECT_FALSE(pathsNestedOnDisk("/Sync", "/sync"));

  std::vector<SyncFolder> two = {{"/home/u/Murkle", "", true}, {"/mnt/p", "Photos", false}};
  // The root folder shows as its path alone, others as path→prefix, joined by commas.
  EXPECT_EQ(describeFolders(two), "/home/u/Murkle,/mnt/p→Photos");

  std::ostringstream one, many;
  printFolders(one, {{"/home/u/Murkle", "", true}});
  // A single folder prints as one "Sync root" line. Several print a count and then one padded line
  // each, with the root shown as (root) and the primary marked as hosting .murkle/.
  EXPECT_EQ(one.str(), "Sync root:     /home/u/Murkle\n");
  printFolders(many, two);
  EXPECT_EQ(many.str(),
            "Sync folders:  2\n"
            "  /home/u/Murkle                           → (root)  (primary, hosts .murkle/)\n"
            "  /mnt/p                                   → Photos\n");
}

}  // namespace
}  // namespace murkle::sync
