// Names that differ only in letter case or Unicode composition are one file.

#include <filesystem>

#include "e2e/fixture.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

using SyncAlias = ServerSuite;

const std::string kNFC = "Caf\u00e9.txt";
const std::string kNFD = "Cafe\u0301.txt";

TEST_F(SyncAlias, OtherSpellingsLandOnTheExistingFile) {
  DevicePair p(server());
  p.a.write("Notes.txt", "v1");
  p.a.syncOk();
  p.b.syncOk();

  // A case-only rename with an edit on one device updates the one file on the other,
  // which keeps its own spelling.
  fs::rename(p.a.root() + "/Notes.txt", p.a.root() + "/NOTES.TXT");
  p.a.write("NOTES.TXT", "v2");
  p.a.syncOk();
  p.b.syncOk();
  EXPECT_EQ(p.b.files(), std::vector<std::string>{"Notes.txt"});
  EXPECT_EQ(p.b.read("Notes.txt"), "v2");

  // A composed name from one device meets a decomposed local file on the other.
  p.a.write(kNFC, "composed");
  p.b.write(kNFD, "decomposed");
  p.a.syncOk();
  RunResult b = p.b.syncOk();
  EXPECT_FALSE(p.b.exists(kNFC));
  EXPECT_EQ(p.b.read(kNFD), "composed");
  EXPECT_EQ(p.b.read("Cafe\u0301 (conflict - Desktop - " + b.out.substr(b.out.find(" - Desktop - ") + 13, 10) + ").txt"),
            "decomposed")
      << b.out;
}

TEST_F(SyncAlias, TwoAliasesInOneDirectorySyncOnlyTheFirst) {
  DevicePair p(server());
  p.a.write("dup/a.txt", "lower");
  p.a.write("dup/A.txt", "upper");
  RunResult a = p.a.syncOk();
  EXPECT_NE(a.err.find("warn: skipping dup/a.txt — its name aliases dup/A.txt"), std::string::npos) << a.err;
  Json files = p.a.state()["files"];
  EXPECT_TRUE(files.contains("dup/A.txt"));
  EXPECT_FALSE(files.contains("dup/a.txt"));
  p.b.syncOk();
  EXPECT_EQ(p.b.files(), std::vector<std::string>{"dup/A.txt"});
  EXPECT_EQ(p.b.read("dup/A.txt"), "upper");
}

TEST_F(SyncAlias, RemoteVersionLandsInTheFileTheWalkKeeps) {
  DevicePair p(server());
  p.a.write("notes", "v1");
  p.a.syncOk();
  p.b.syncOk();
  // The desktop gains a second spelling, which sorts first: the walk keeps it.
  p.b.write("NOTES", "upper");
  p.a.write("notes", "v2 from laptop");
  p.a.syncOk();
  RunResult b = p.b.syncOk();
  EXPECT_EQ(p.b.read("NOTES"), "v2 from laptop") << b.out << b.err;
  EXPECT_EQ(p.b.read("notes"), "v1");
  p.a.syncOk();
  EXPECT_EQ(p.a.read("notes"), "v2 from laptop");
  auto files = p.a.files();  // the desktop's own edit arrives as a conflict copy
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(p.a.read(files[0]), "upper");
}

}  // namespace
}  // namespace murkle::e2e
