/*
 * Tests the .murkle-folder marker, which ties a sync folder to the volume it was written on.
 * writeFolderSentinel writes it and readFolderSentinel parses it. folderOnline is true only when a
 * readable marker in the folder names the folder's current device. Also covered are
 * dirHasRealContent, which ignores an exact list of housekeeping names, and isDistinctMount. The
 * mount tests skip when a tmpfs cannot be mounted.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "sync/mount.h"

namespace murkle::sync {
namespace {

namespace fs = std::filesystem;

class MountMarker : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murkle-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umount2((dir_ + "/mnt").c_str(), MNT_DETACH);  // a mount left by a failed check
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Creates dir_/name with any parents and returns its path.
  std::string sub(const std::string& name) {
    fs::create_directories(dir_ + "/" + name);
    return dir_ + "/" + name;
  }
  // Truncates, so each case in a loop fully replaces the previous marker text.
  static void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The device number that a marker's dev field must equal for the folder to be online.
  static uint64_t devOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_dev;
  }

  std::string dir_;
};

// The marker is a JSON object with keys in the order note, prefix, dev, created_at. It is written
// with two-space indentation and no trailing newline, has mode 0600, and leaves no temporary file
// behind.
TEST_F(MountMarker, WrittenMarkerHasTheFixedFormAndMakesTheFolderOnline) {
  std::string f = sub("folder");
  EXPECT_FALSE(folderOnline(f));
  writeFolderSentinel(f, "Photos/2024");

  std::string marker = f + "/.murkle-folder";
  std::string text = slurp(marker);
  EXPECT_NE(text.back(), '\n');
  Json j = parseJsonObject(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"note", "prefix", "dev", "created_at"}));
  EXPECT_EQ(j["note"], std::string(kFolderMarkerNote));
  EXPECT_EQ(j["prefix"], "Photos/2024");
  EXPECT_EQ(j["dev"].get<uint64_t>(), devOf(f));
  // created_at ends in Z, a UTC timestamp.
  EXPECT_EQ(j["created_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(text, dumpIndented(j));  // two-space indentation

  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(f), fs::directory_iterator()), 1);

  auto read = readFolderSentinel(f);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Dev, devOf(f));
  EXPECT_EQ(read->Prefix, "Photos/2024");
  EXPECT_TRUE(folderOnline(f));

  // Removing the marker takes the folder offline at once.
  fs::remove(marker);
  EXPECT_FALSE(folderOnline(f));
}

TEST_F(MountMarker, InvalidMarkersLeaveTheFolderOffline) {
  std::string f = sub("folder");
  std::string marker = f + "/.murkle-folder";
  // One more than the real device, so it is certain to differ.
  const std::string other = std::to_string(devOf(f) + 1);
  struct Case {
    const char* what;
    std::string text;
    bool valid;
    bool online;
  };
  // valid says whether the marker parses; online also needs dev to equal the folder's device. A
  // zero, missing or negative dev, broken JSON, or a non-object is invalid. Another device's
  // number parses but leaves the folder offline, and unknown keys are ignored.
  const Case cases[] = {
      {"dev zero", R"({"note":"x","prefix":"","dev":0,"created_at":"2026-01-02T03:04:05Z"})", false, false},
      {"dev missing", R"({"prefix":"a"})", false, false},
      {"broken JSON", R"({"dev": 12)", false, false},
      {"not an object", "[1,2]", false, false},
      {"negative dev", R"({"dev":-5})", false, false},
      {"another volume", R"({"dev":)" + other + "}", true, false},
      {"unknown keys ignored", R"({"dev":)" + std::to_string(devOf(f)) + R"(,"extra":true})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(marker, c.text);
    EXPECT_EQ(readFolderSentinel(f).has_value(), c.valid);
    EXPECT_EQ(folderOnline(f), c.online);
  }
}

// Odd marker kinds are refused: a FIFO without a blocking read, a symlink even to a valid marker,
// a directory, and a file of over 100 KiB.
TEST_F(MountMarker, OddMarkerFilesAreRejectedWithoutBlocking) {
  std::string f = sub("folder");
  std::string marker = f + "/.murkle-folder";
  // A named pipe would block a plain read forever.
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  EXPECT_FALSE(readFolderSentinel(f));
  fs::remove(marker);

  // A link to a valid marker elsewhere is not this folder's marker.
  std::string elsewhere = sub("elsewhere");
  writeFolderSentinel(elsewhere, "");
  fs::create_symlink(elsewhere + "/.murkle-folder", marker);
  EXPECT_FALSE(folderOnline(f));
  fs::remove(marker);

  fs::create_directory(marker);
  EXPECT_FALSE(readFolderSentinel(f));
  fs::remove(marker);

  put(marker, R"({"dev":1,"note":")" + std::string(100 * 1024, 'x') + "\"}");
  EXPECT_FALSE(readFolderSentinel(f));

  // An existing marker of any kind is replaced by a fresh one.
  writeFolderSentinel(f, "p");
  // Replacing the oversized file with a fresh marker brings the folder online.
  EXPECT_TRUE(folderOnline(f));
}

// When the directory cannot be stat'ed, the write throws with this exact text and statDev gives
// nothing. folderOnline is false both for a missing path and for a regular file.
TEST_F(MountMarker, WriteFailsInWordsWhenTheDirectoryIsMissing) {
  std::string missing = dir_ + "/nope";
  try {
    writeFolderSentinel(missing, "");
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "cannot determine volume identity for \"" + missing + "\"");
  }
  EXPECT_FALSE(statDev(missing));
  EXPECT_FALSE(folderOnline(missing));
  put(dir_ + "/file", "x");
  EXPECT_FALSE(folderOnline(dir_ + "/file"));
}

// Only the exact housekeeping names are ignored. Case variants such as DESKTOP.INI count as
// content, as do any hidden name not on the list and any subdirectory. A missing directory has no
// content.
TEST_F(MountMarker, RealContentIgnoresHousekeepingNamesExactly) {
  struct Case {
    std::vector<std::string> names;
    bool real;
  };
  const Case cases[] = {
      {{}, false},
      {{".murkle-folder", "desktop.ini", "Thumbs.db", ".DS_Store", ".Trashes", ".Spotlight-V100", ".fseventsd",
        "lost+found"},
       false},
      {{"DESKTOP.INI"}, true},
      {{"thumbs.db"}, true},
      {{"desktop.ini", ".hidden"}, true},
      {{"sub/"}, true},
  };
  // The counter gives each case its own fresh subdirectory.
  int i = 0;
  for (const auto& c : cases) {
    std::string f = sub("c" + std::to_string(i++));
    for (const auto& n : c.names) {
      if (n.back() == '/') {
        fs::create_directory(f + "/" + n);
      } else {
        put(f + "/" + n, "x");
      }
    }
    EXPECT_EQ(dirHasRealContent(f), c.real) << testing::PrintToString(c.names);
  }
  EXPECT_FALSE(dirHasRealContent(dir_ + "/missing"));
}

// isDistinctMount is false for /, a plain subdirectory, a missing path, and a directory inside the
// tmpfs. It is true here only for the tmpfs mount point itself.
TEST_F(MountMarker, DistinctMountOnlyAcrossVolumes) {
  EXPECT_FALSE(isDistinctMount("/"));
  EXPECT_FALSE(isDistinctMount(sub("plain")));
  EXPECT_FALSE(isDistinctMount(dir_ + "/missing"));

  std::string mnt = sub("mnt");
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  EXPECT_TRUE(isDistinctMount(mnt));
  fs::create_directory(mnt + "/inner");
  EXPECT_FALSE(isDistinctMount(mnt + "/inner"));

  // A marker written on the other volume names that volume; once the volume is gone,
  // the leftover directory underneath is not online.
  writeFolderSentinel(mnt, "Drive");
  EXPECT_TRUE(folderOnline(mnt));
  ASSERT_EQ(::umount(mnt.c_str()), 0);
  EXPECT_FALSE(folderOnline(mnt));
  EXPECT_FALSE(fs::exists(mnt + "/.murkle-folder"));
}

}  // namespace
}  // namespace murkle::sync
