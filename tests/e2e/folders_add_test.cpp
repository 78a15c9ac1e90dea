/*
 * Drives `murkle-syncd folders` and `folders add` in a scratch home whose config has only a legacy
 * sync_root, with a Photos subfolder holding one file. Each test checks exact stdout, stderr and
 * exit status, then reads config.json back to prove what was stored, or that a refused add left
 * the file unchanged byte for byte. The cases run from the single-root listing through prefix
 * collisions with a folder under that root to mount-safety notes for missing or empty folders and
 * checks on the combined folder set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/run_binary.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

class FoldersCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.configDir());
    fs::create_directories(root() + "/Photos");
    std::ofstream(root() + "/Photos/a.jpg") << "jpg";
    // Only sync_root is set; the first add converts that root into an explicit primary folder with
    // an empty prefix.
    std::ofstream(config()) << R"({"server_url": "http://127.0.0.1:9",
      "device_id": "6f1c1f9e-3f0b-4c39-9a53-2f0e8f3c1a11", "sync_root": ")" << root() << R"("})";
  }

  RunResult run(const std::vector<std::string>& args) {
    RunOptions options;
    options.env = home.env();
    options.timeout = std::chrono::seconds(30);
    // The scratch home's environment points the binary at this config directory only.
    return runBinary(binaryFromEnv("MURKLE_SYNCD"), args, options);
  }
  std::string configText() {
    std::ifstream in(config());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  nlohmann::json folders() { return nlohmann::json::parse(configText())["sync_folders"]; }

  std::string root() const { return home.path() + "/Murkle"; }
  std::string config() const { return home.configDir() + "/config.json"; }
  std::string p(const std::string& rel) const { return home.path() + "/" + rel; }

  ScratchHome home;
};

TEST_F(FoldersCommand, SingleRootListingAndPrimaryConflict) {
  RunResult r = run({"folders", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sync root:     " + root() +
                       "\n\n(single-root mode — add a folder with `folders add --local <path> --prefix <name>`;\n"
                       " your existing root keeps its current cloud paths unchanged, no re-sync)\n");

  std::string before = configText();
  // Refused because the converted root is already primary; comparing configText() before and after
  // shows nothing was written.
  r = run({"folders", "add", "--local", p("Docs"), "--prefix", "Docs", "--primary"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid folder set after add: sync_folders: more than one folder flagged primary\n");
  EXPECT_EQ(configText(), before);

  // A blank --local counts as missing and exits 1.
  r = run({"folders", "add", "--local", " ", "--prefix", "Docs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: both --local and --prefix are required\n");
  // An unknown flag is a usage error with exit 2, and still nothing is written.
  r = run({"folders", "add", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(configText(), before);
}

TEST_F(FoldersCommand, SiblingClaimsACollidingPrefixAndIsArmed) {
  fs::create_directories(p("Elsewhere/Photos"));
  std::ofstream(p("Elsewhere/Photos/b.jpg")) << "jpg";
  // Spaces around both values are trimmed; the prefix is stored as "/Photos/" yet listed as
  // Photos, and it claims the same cloud subtree as root/Photos, which only draws a note because
  // the new folder is not nested in the root.
  RunResult r = run({"folders", "add", "--local", " " + p("Elsewhere/Photos") + " ", "--prefix", " /Photos/ "});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string local = p("Elsewhere/Photos"), dir = root() + "/Photos";
  // rfind at position 0 works as a starts-with check on stderr.
  EXPECT_EQ(r.err.rfind("note: prefix \"Photos\" matches existing directory " + dir +
                            " under the empty-prefix root, but " + local + " is an\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("so cloud \"Photos\"/... rebinds\n      to " + local + ". A copy"), std::string::npos) << r.err;
  // The listing pads local paths to 40 columns; these pads rely on both paths being shorter than
  // 40 characters.
  std::string pad(40 - root().size(), ' ');
  std::string pad2(40 - local.size(), ' ');
  EXPECT_EQ(r.out, "Folder added.\nSync folders:  2\n  " + root() + pad + " → (root)  (primary, hosts .murkle/)\n  " +
                       local + pad2 + " → Photos\n");
  // Stored as typed, trimmed; the old root converted to the primary legacy root.
  EXPECT_EQ(folders().dump(), R"([{"local_path":")" + root() + R"(","prefix":"","primary":true},{"local_path":")" +
                                  local + R"(","prefix":"/Photos/"}])");
  // The folder already held b.jpg, so it is armed at once with its marker.
  EXPECT_TRUE(fs::exists(local + "/.murkle-folder"));

  r = run({"folders"});
  EXPECT_EQ(r.out, "Sync folders:  2\n  " + root() + pad + " → (root)  (primary, hosts .murkle/)\n  " + local + pad2 +
                       " → Photos\n");
}

// This time the new folder is root/Photos itself, nested in the empty-prefix root, which is an
// error unless --force is given.
TEST_F(FoldersCommand, NestedCollisionNeedsForce) {
  std::string before = configText();
  const std::string dir = root() + "/Photos";
  RunResult r = run({"folders", "add", "--local", dir, "--prefix", "Photos"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: prefix \"Photos\" collides with existing directory " + dir +
                            " under the empty-prefix root, and " + dir + " is nested with it on disk",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("or pass --force to add anyway (the walk will still skip " + dir + ").\n"), std::string::npos);
  EXPECT_EQ(configText(), before);

  r = run({"folders", "add", "--local", dir, "--prefix", "Photos", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("warn: prefix \"Photos\" collides with existing directory " + dir, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("adding anyway (--force).\n"), std::string::npos);
  EXPECT_EQ(folders().size(), 2u);
}

TEST_F(FoldersCommand, MissingAndEmptyFoldersAreNotArmed) {
  RunResult r = run({"folders", "add", "--local", p("NotYet"), "--prefix", "Later"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "note: " + p("NotYet") +
                       " does not exist yet; not creating it (mount-safety).\n"
                       "      Create/mount it, then it will be established on the next sync pass — its cloud files "
                       "are never tombstoned while it is missing.\n");
  EXPECT_EQ(r.out.rfind("Folder added.\n", 0), 0u);
  EXPECT_FALSE(fs::exists(p("NotYet")));

  fs::create_directories(p("Empty"));
  r = run({"folders", "add", "--local", p("Empty"), "--prefix", "Empty"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "note: " + p("Empty") +
                       " is present but empty and not a distinct mount; not arming it yet (mount-safety).\n"
                       "      The daemon will establish it on the next sync pass once it holds content or is a "
                       "mounted volume.\n");
  EXPECT_FALSE(fs::exists(p("Empty/.murkle-folder")));
  // Root, NotYet and Empty: both new folders were saved though neither was created or armed.
  EXPECT_EQ(folders().size(), 3u);

  r = run({"folders", "add", "--local", p("Other"), "--prefix", "later"});
  EXPECT_EQ(r.status, 1);
  // "later" differs from "Later" only by case yet counts as a duplicate; index 3 is the fourth
  // entry, the one being added.
  EXPECT_EQ(r.err, "error: invalid folder set after add: sync_folders[3]: duplicate prefix \"later\"\n");

  // A path that is not UTF-8 could only be saved altered: refused, nothing saved.
  std::string before = configText();
  fs::create_directories(p("ph\xff"));
  // The error prints the invalid byte escaped, and config.json stays as it was.
  r = run({"folders", "add", "--local", p("ph\xff"), "--prefix", "Photos2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --local \"" + p("ph") + "\\xff\" is not valid UTF-8; rename the folder first\n");
  EXPECT_EQ(configText(), before);
}

}  // namespace
}  // namespace murkle::e2e
