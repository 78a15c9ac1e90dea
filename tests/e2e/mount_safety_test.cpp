// A sync folder that is missing, unarmed, or replaced by an empty volume never turns
// into deletions in the cloud, through the real murkle-syncd and server.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "e2e/fixture.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

using MountSafety = ServerSuite;

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Device a syncs its root plus a second folder under `prefix`, with `rootFiles` files
// in the root and `folderFiles` in the folder; both devices have synced them.
std::string addFolder(DevicePair& p, const std::string& prefix, int rootFiles, int folderFiles) {
  std::string dir = p.a.dev.home.path() + "/" + prefix;
  fs::create_directories(dir);
  std::string root = p.a.root();
  p.a.editConfig([&](Json& c) {
    c["sync_folders"] = Json::array({Json{{"local_path", root}, {"prefix", ""}, {"primary", true}},
                                     Json{{"local_path", dir}, {"prefix", prefix}}});
  });
  for (int i = 0; i < rootFiles; ++i) p.a.write("r" + std::to_string(i) + ".txt", "root");
  for (int i = 0; i < folderFiles; ++i) std::ofstream(dir + "/w" + std::to_string(i) + ".txt") << "folder";
  p.a.syncOk();
  p.b.syncOk();
  return dir;
}

std::string notDeleting(const std::string& cloud) {
  return "warn: not deleting " + cloud + " — its folder is missing/unmounted (mount-safety)\n";
}

std::string presentButEmpty(const std::string& dir, int tracked) {
  return "warn: sync folder \"" + dir + "\" is present but empty and unmarked while " + std::to_string(tracked) +
         " tracked files map to it — treating as an unmounted/empty mountpoint and NOT tombstoning its cloud files "
         "(mount-safety)\n";
}

TEST_F(MountSafety, UnarmedOrMissingFolderKeepsItsCloudFilesUntilReArmed) {
  DevicePair p(server());
  std::string work = addFolder(p, "Work", 6, 4);
  std::string marker = work + "/.murkle-folder";
  ASSERT_TRUE(fs::exists(marker));
  for (int i = 0; i < 4; ++i) fs::remove(work + "/w" + std::to_string(i) + ".txt");

  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  const std::string otherVolume = R"({"dev": )" + std::to_string(st.st_dev + 1) + "}";

  for (const char* how : {"marker removed", "marker of another volume", "directory missing"}) {
    SCOPED_TRACE(how);
    std::string h = how;
    if (h == "marker removed") fs::remove(marker);
    if (h == "marker of another volume") std::ofstream(marker) << otherVolume;
    if (h == "directory missing") fs::remove_all(work);

    RunResult a = p.a.syncOk();
    if (h == "directory missing") {
      EXPECT_TRUE(contains(a.err, "warn: sync folder \"" + work +
                                      "\" is missing/unmounted; not creating it (mount-safety) — its cloud files will "
                                      "not be tombstoned\n"))
          << a.err;
      EXPECT_FALSE(fs::exists(work));
    } else {
      EXPECT_TRUE(contains(a.err, presentButEmpty(work, 4))) << a.err;
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(contains(a.err, notDeleting("Work/w" + std::to_string(i) + ".txt")));
    EXPECT_FALSE(contains(a.out, "deleted ")) << a.out;
    EXPECT_EQ(p.a.state()["files"].size(), 10u);
  }
  p.b.syncOk();
  EXPECT_EQ(p.b.read("Work/w0.txt"), "folder");

  // The folder returns with real content: armed at the next start, and a genuine
  // deletion in it goes through.
  fs::create_directories(work);
  for (int i = 1; i < 4; ++i) std::ofstream(work + "/w" + std::to_string(i) + ".txt") << "folder";
  RunResult back = p.a.syncOk();
  EXPECT_FALSE(contains(back.err, "mount-safety")) << back.err;
  EXPECT_TRUE(contains(back.out, "  deleted Work/w0.txt\n")) << back.out;
  p.b.syncOk();
  EXPECT_FALSE(p.b.exists("Work/w0.txt"));
  EXPECT_TRUE(p.b.exists("Work/w1.txt"));
}

TEST_F(MountSafety, RemoteChangeForAnOfflineFolderWaitsUntilItIsBack) {
  DevicePair p(server());
  std::string work = addFolder(p, "Work", 2, 4);
  for (int i = 0; i < 4; ++i) fs::remove(work + "/w" + std::to_string(i) + ".txt");
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  std::ofstream(work + "/.murkle-folder") << R"({"dev": )" + std::to_string(st.st_dev + 1) + "}";

  int edit = 0;
  for (const char* how : {"marker of another volume", "directory missing"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "directory missing") fs::remove_all(work);
    p.b.write("Work/w1.txt", "edit " + std::to_string(++edit));
    p.b.syncOk();
    // Two passes: nothing may be written into the folder, so nothing at the next start
    // can make it look armed, and none of its other files may look deleted.
    for (int pass = 0; pass < 2; ++pass) {
      RunResult a = p.a.syncOk();
      EXPECT_TRUE(contains(a.err, "info: holding Work/w1.txt: sync folder " + work + " is not online (mount-safety)\n"))
          << a.err;
      EXPECT_FALSE(contains(a.out, "deleted ")) << a.out;
      EXPECT_FALSE(contains(a.out, "pulled ")) << a.out;
    }
    EXPECT_FALSE(fs::exists(work + "/w1.txt"));
    EXPECT_EQ(fs::exists(work), std::string(how) != "directory missing");
  }

  // The folder is back with its files: the held version arrives, nothing is deleted.
  fs::create_directories(work);
  for (int i = 0; i < 4; ++i) std::ofstream(work + "/w" + std::to_string(i) + ".txt") << "folder";
  RunResult back = p.a.syncOk();
  EXPECT_TRUE(contains(back.out, "  pulled Work/w1.txt (6 bytes)\n")) << back.out << back.err;
  EXPECT_FALSE(contains(back.out, "deleted ")) << back.out;
  std::ifstream in(work + "/w1.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "edit 2");
  p.b.syncOk();
  EXPECT_EQ(p.b.files().size(), 6u);
}

TEST_F(MountSafety, EmptyVolumeAtTheFolderPathDeletesNothing) {
  DevicePair p(server());
  std::string drive = addFolder(p, "Drive", 7, 3);
  if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{drive};

  // Same path, another volume, empty: the count of its tracked files is named and
  // none of them is deleted; nothing is written onto the stranger volume.
  RunResult a = p.a.syncOk();
  EXPECT_TRUE(contains(a.err, presentButEmpty(drive, 3))) << a.err;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(contains(a.err, notDeleting("Drive/w" + std::to_string(i) + ".txt")));
  EXPECT_FALSE(contains(a.out, "deleted ")) << a.out;
  EXPECT_TRUE(fs::is_empty(drive));
  p.b.syncOk();
  EXPECT_EQ(p.b.read("Drive/w2.txt"), "folder");

  // The real volume is back: online again by its own marker, nothing to do.
  ASSERT_EQ(::umount(drive.c_str()), 0);
  RunResult back = p.a.syncOk();
  EXPECT_FALSE(contains(back.err, "mount-safety")) << back.err;
  EXPECT_FALSE(contains(back.out, "deleted ")) << back.out;
  EXPECT_EQ(p.a.state()["files"].size(), 10u);
}

}  // namespace
}  // namespace murkle::e2e
