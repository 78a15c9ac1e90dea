/*
 * Tests ensureFoldersMounted, which decides for each configured folder whether it may be marked
 * online. A folder found present with real content, or with nothing tracked under it, gets a
 * .murkle-folder marker. A folder that is missing, unreadable, or empty while tracked files map to
 * it gets a warning on the error stream and stays offline. deletionSafe then refuses that folder's
 * cloud paths. Sessions point at a dead local address because arming needs no server, and the
 * tmpfs test skips without root.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sync/mount.h"
#include "sync/session.h"

namespace murkle::sync {
namespace {

namespace fs = std::filesystem;

// A session with folders and tracked files but no server: arming never talks to one.
class MountArming : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and creates the directory, so each test gets its own
  // tree.
  void SetUp() override {
    char tmpl[] = "/tmp/murkle-arm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umount2((dir_ + "/Drive").c_str(), MNT_DETACH);  // a mount left by a failed check
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Folders: the legacy root at dir/root and, for each name, dir/<name> under the
  // prefix <name>. Tracked: the given cloud paths.
  std::unique_ptr<Session> session(const std::vector<std::string>& prefixed, const std::vector<std::string>& tracked,
                                   bool legacyOnly = false) {
    config::Config cfg;
    cfg.SyncRoot = dir_ + "/root";
    // With legacyOnly, SyncFolders stays empty and SyncRoot alone defines the folder set.
    // Otherwise the root is listed explicitly as the primary empty-prefix folder.
    if (!legacyOnly) {
      cfg.SyncFolders.push_back({dir_ + "/root", "", true});
      for (const auto& p : prefixed) cfg.SyncFolders.push_back({dir_ + "/" + p, p, false});
    }
    config::State st;
    // An empty FileRecord is enough for a path to count as tracked when arming counts files under
    // a folder.
    for (const auto& t : tracked) st.set(t, config::FileRecord{});
    return std::make_unique<Session>(io_, cfg, api::Client("http://127.0.0.1:1"), crypto::SubKeys(), std::move(st),
                                     FolderSet(resolveFolders(cfg)));
  }
  // Clears the error stream first, so each check sees only the warnings of this arming.
  void arm(Session& s, bool legacy = false) {
    err_.str("");
    ensureFoldersMounted(s, s.folders().folders, legacy);
  }
  // Only checks that the marker file exists; unlike folderOnline, it does not compare the volume
  // it names.
  bool marked(const std::string& name) { return fs::exists(dir_ + "/" + name + "/.murkle-folder"); }
  void put(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << text;
  }

  std::string dir_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  Io io_{in_, out_, err_};
};

// In legacy mode a missing root is created with mode 0700, then marked and online.
TEST_F(MountArming, LegacyRootIsCreatedMarkedAndOnline) {
  auto s = session({}, {}, true);
  arm(*s, true);
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(folderOnline(dir_ + "/root"));
  struct stat st {};
  ::stat((dir_ + "/root").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The missing Drive folder is warned about and not created. Its paths become unsafe to delete,
// while the root's paths stay safe.
TEST_F(MountArming, MissingConfiguredFolderIsNeverCreated) {
  fs::create_directories(dir_ + "/root");
  auto s = session({"Drive"}, {"Drive/a"});
  arm(*s);
  EXPECT_EQ(err_.str(), "warn: sync folder \"" + dir_ +
                            "/Drive\" is missing/unmounted; not creating it (mount-safety) — its cloud files will "
                            "not be tombstoned\n");
  EXPECT_FALSE(fs::exists(dir_ + "/Drive"));
  EXPECT_TRUE(folderOnline(dir_ + "/root"));
  EXPECT_FALSE(s->folders().deletionSafe("Drive/a"));
  EXPECT_TRUE(s->folders().deletionSafe("a"));
}

TEST_F(MountArming, EmptyUnmarkedFolderWithTrackedFilesStaysOffline) {
  put("root/root.txt");
  fs::create_directories(dir_ + "/Drive");
  // desktop.ini is a housekeeping name, so Drive still counts as empty.
  put("Drive/desktop.ini");
  auto s = session({"Drive", "Empty"}, {"Drive/a", "drive/b", "Drive/c/d", "root.txt"});
  fs::create_directories(dir_ + "/Empty");
  // Drive/a, drive/b and Drive/c/d fall under Drive, since cloud paths match prefixes regardless
  // of case. root.txt is the only path left for the root.
  EXPECT_EQ(countTrackedFiles(*s, dir_ + "/Drive", "Drive"), 3u);
  EXPECT_EQ(countTrackedFiles(*s, dir_ + "/root", ""), 1u);
  EXPECT_EQ(countTrackedFiles(*s, dir_ + "/Drive", "drive"), 0u);  // prefixes compare byte for byte

  arm(*s);
  EXPECT_EQ(err_.str(), "warn: sync folder \"" + dir_ +
                            "/Drive\" is present but empty and unmarked while 3 tracked files map to it — treating as "
                            "an unmounted/empty mountpoint and NOT tombstoning its cloud files (mount-safety)\n");
  EXPECT_FALSE(marked("Drive"));
  EXPECT_TRUE(marked("Empty"));  // empty, but nothing tracked maps to it
  EXPECT_TRUE(marked("root"));

  // Real content arrives: armed at the next arming.
  put("Drive/a");
  // Once real content is present, the same folder arms with no warning.
  arm(*s);
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(folderOnline(dir_ + "/Drive"));
}

// The marker names dev 1 rather than this folder's device, so the folder starts offline. Because
// the folder has content, arming overwrites the marker with a current one.
TEST_F(MountArming, MarkerOfAnotherVolumeIsReplacedWhenTheFolderHasContent) {
  put("root/a.txt");
  auto s = session({}, {"a.txt"});
  std::ofstream(dir_ + "/root/.murkle-folder") << R"({"dev":1})";
  ASSERT_FALSE(folderOnline(dir_ + "/root"));
  arm(*s);
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(folderOnline(dir_ + "/root"));
}

TEST_F(MountArming, OddPathsOnlyWarn) {
  put("root/a.txt");
  put("file");
  config::Config cfg;
  // SyncRoot is left empty, so the folder set comes from SyncFolders alone.
  cfg.SyncFolders = {{dir_ + "/root", "", true}, {dir_ + "/file", "F", false}, {dir_ + "/file/below", "B", false}};
  auto s = std::make_unique<Session>(io_, cfg, api::Client("http://127.0.0.1:1"), crypto::SubKeys(), config::State(),
                                     FolderSet(resolveFolders(cfg)));
  arm(*s);
  // A regular file at a folder path is left alone; a path through a file cannot be examined.
  EXPECT_EQ(err_.str(), "warn: stat sync folder \"" + dir_ + "/file/below\": stat " + dir_ +
                            "/file/below: not a directory\n");
  EXPECT_EQ(std::ifstream(dir_ + "/file").get(), 'x');
}

// After Drive is armed, an empty tmpfs mounted over it hides the marker. The mount point is a
// different device and offline, and arming refuses to mark it while Drive/a and Drive/b map there.
// Unmounting uncovers the original marker, and the folder is online again.
TEST_F(MountArming, EmptyVolumeMountedOverAFolderIsNotTrusted) {
  put("root/r.txt");
  put("Drive/a");
  auto s = session({"Drive"}, {"Drive/a", "Drive/b", "r.txt"});
  arm(*s);
  ASSERT_TRUE(folderOnline(dir_ + "/Drive"));

  std::string mnt = dir_ + "/Drive";
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  EXPECT_TRUE(isDistinctMount(mnt));
  EXPECT_FALSE(folderOnline(mnt));
  arm(*s);
  EXPECT_NE(err_.str().find("is present but empty and unmarked while 2 tracked files map to it"), std::string::npos)
      << err_.str();
  EXPECT_FALSE(fs::exists(mnt + "/.murkle-folder"));
  EXPECT_FALSE(s->folders().deletionSafe("Drive/a"));
  ASSERT_EQ(::umount(mnt.c_str()), 0);
  EXPECT_TRUE(folderOnline(mnt));
}

}  // namespace
}  // namespace murkle::sync
