/*
 * Tests the file helpers in a fresh temporary directory for each test. It checks that atomic
 * writes replace the target with the given mode and leave no temp file, that an abandoned
 * AtomicFile leaves the target untouched, that a missing file reads as NotExist, that makeDirs
 * creates parent directories, and how the path helpers split and join paths.
 */
#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.h"

namespace murkle {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murkle-files-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    dir = mkdtemp(tmpl);
  }
  // Removes the whole temporary tree, including any files a failed test left behind.
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // Lists the names in the directory without "." and "..", so leftover temp files show up as extra
  // entries.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    // Masks to the permission bits so the file-type bits from st_mode do not affect the
    // comparison.
    return st.st_mode & 0777;
  }

  std::string dir;
};

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  std::string p = joinPath(dir, "f.json");
  writeFileAtomic(p, "one", 0600);
  writeFileAtomic(p, "two", 0600);
  EXPECT_EQ(readFile(p), "two");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"f.json"});
}

TEST_F(FilesTest, AbandonedAtomicFileLeavesTargetUntouched) {
  std::string p = joinPath(dir, "f");
  writeFileAtomic(p, "keep", 0644);
  {
    // The AtomicFile is destroyed without committing, which must discard its temp file and keep
    // "keep".
    AtomicFile f(p, 0644, ".syncd-");
    f.write(std::string_view("partial"));
    // The temp file's name starts with the given prefix.
    EXPECT_EQ(baseName(f.tempPath()).rfind(".syncd-", 0), 0u);
  }
  EXPECT_EQ(readFile(p), "keep");
  // One entry means only the target remains and the temp file was removed.
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(FilesTest, ReadMissingFileIsNotExist) {
  try {
    readFile(joinPath(dir, "nope"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(Sentinel::NotExist));
    EXPECT_NE(std::string(e.what()).find("no such file or directory"), std::string::npos);
  }
}

TEST_F(FilesTest, MakeDirsCreatesParentsWithModeAndRejectsFiles) {
  std::string deep = joinPath(dir, "a/b/c");
  makeDirs(deep, 0700);
  EXPECT_EQ(modeOf(deep), 0700u);
  makeDirs(deep, 0700);  // idempotent
  writeFileInPlace(joinPath(dir, "file"), "x", 0600);
  // makeDirs fails when an existing path component is a regular file.
  EXPECT_THROW(makeDirs(joinPath(dir, "file"), 0700), Error);
}

TEST(Paths, DirBaseJoin) {
  EXPECT_EQ(dirName("/a/b"), "/a");
  // The parent of a top-level path is "/", and a bare name's parent is ".".
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(baseName("/a/b"), "b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace murkle
