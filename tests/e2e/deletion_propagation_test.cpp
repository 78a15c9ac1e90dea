// Local deletions reach the other device only when they are genuine: the mass-delete
// guard, the empty-root rule, conditional deletes and prefix-collision scrubs, through
// the real murkle-syncd and server.

#include <filesystem>
#include <fstream>

#include "e2e/fixture.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

using DeletionPropagation = ServerSuite;

std::string name(int i) { return "f" + std::to_string(i) + ".txt"; }

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(DeletionPropagation, GuardHoldsBackMassDeletesUntilConfirmed) {
  DevicePair p(server());
  for (int i = 0; i < 12; ++i) p.a.write(name(i), "content " + std::to_string(i));
  p.a.syncOk();
  p.b.syncOk();

  // One deletion among many goes through and disappears on the other device.
  fs::remove(p.a.root() + "/f0.txt");
  RunResult a1 = p.a.syncOk();
  EXPECT_TRUE(contains(a1.out, "  deleted f0.txt\n")) << a1.out;
  EXPECT_TRUE(contains(a1.out, " deleted=1\n")) << a1.out;
  p.b.syncOk();
  EXPECT_FALSE(p.b.exists("f0.txt"));

  // Deleted on both devices: the second delete finds the file gone and only forgets it.
  fs::remove(p.a.root() + "/f1.txt");
  fs::remove(p.b.root() + "/f1.txt");
  p.a.syncOk();
  RunResult b1 = p.b.syncOk();
  EXPECT_FALSE(contains(b1.out, "deleted f1.txt")) << b1.out;
  EXPECT_FALSE(contains(b1.err, "f1.txt")) << b1.err;
  EXPECT_FALSE(p.b.state()["files"].contains("f1.txt"));

  // 5 of the 10 tracked files vanish at once: refused, on this pass and the next.
  for (int i = 2; i <= 6; ++i) fs::remove(p.a.root() + "/" + name(i));
  const std::string refusal =
      "warn: refusing to propagate 5 deletions — 5 of 10 tracked files vanished from the sync tree in one pass, "
      "which looks like an accidental wipe/partial-clear rather than a deliberate delete. No files were tombstoned "
      "server-side.\n"
      "  • To rehydrate this device from the cloud (undo the local wipe): murkle-syncd sync reset\n"
      "  • If you really did delete these files and want it propagated:  murkle-syncd sync --confirm-deletions\n";
  for (int pass = 0; pass < 2; ++pass) {
    RunResult r = p.a.syncOk();
    EXPECT_TRUE(contains(r.err, refusal)) << r.err;
    EXPECT_FALSE(contains(r.out, "  deleted ")) << r.out;
    EXPECT_TRUE(p.a.state()["files"].contains("f2.txt"));
  }
  p.b.syncOk();
  for (int i = 2; i <= 6; ++i) EXPECT_TRUE(p.b.exists(name(i))) << name(i);

  // 8 of 10 gone and confirmed for this one pass: all 8 are deleted everywhere.
  for (int i = 7; i <= 9; ++i) fs::remove(p.a.root() + "/" + name(i));
  RunResult confirmed = p.a.sync({"--confirm-deletions"});
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_FALSE(contains(confirmed.err, "refusing")) << confirmed.err;
  for (int i = 2; i <= 9; ++i) EXPECT_TRUE(contains(confirmed.out, "  deleted " + name(i) + "\n")) << confirmed.out;
  p.b.syncOk();
  EXPECT_EQ(p.b.files(), (std::vector<std::string>{"f10.txt", "f11.txt"}));
}

TEST_F(DeletionPropagation, EmptiedRootDeletesNothing) {
  DevicePair p(server());
  for (int i = 0; i < 3; ++i) p.a.write(name(i), "keep me");
  p.a.syncOk();
  p.b.syncOk();

  const std::string warning =
      "warn: sync root appears empty/missing but 3 files are tracked; skipping deletion propagation (mount-safety)\n";
  // Emptied in place, then the whole root gone (the single root is re-created empty).
  for (int round = 0; round < 2; ++round) {
    if (round == 0) {
      for (int i = 0; i < 3; ++i) fs::remove(p.a.root() + "/" + name(i));
    } else {
      fs::remove_all(p.a.root());
    }
    RunResult r = p.a.syncOk();
    EXPECT_TRUE(contains(r.err, warning)) << r.err;
    EXPECT_FALSE(contains(r.out, "deleted ")) << r.out;
    EXPECT_EQ(p.a.state()["files"].size(), 3u);
  }
  p.b.syncOk();
  EXPECT_EQ(p.b.files(), (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt"}));
}

TEST_F(DeletionPropagation, DeleteRacingANewerVersionIsRefusedAndRestored) {
  DevicePair p(server());
  p.a.write("x.txt", "base");
  p.a.write("keep.txt", "keep");
  p.a.syncOk();
  p.b.syncOk();

  p.b.write("x.txt", "newer from the desktop");
  p.b.syncOk();
  fs::remove(p.a.root() + "/x.txt");
  RunResult a = p.a.syncOk();
  EXPECT_TRUE(contains(a.err, "info: not deleting x.txt — server has a newer version; pull will restore it\n")) << a.err;
  EXPECT_FALSE(contains(a.out, "  deleted x.txt")) << a.out;
  EXPECT_EQ(p.a.read("x.txt"), "newer from the desktop");

  p.b.syncOk();
  EXPECT_EQ(p.b.read("x.txt"), "newer from the desktop");
}

TEST_F(DeletionPropagation, LetterCaseRenameIsNotADeletion) {
  DevicePair p(server());
  p.a.write("photo.jpg", "pixels");
  p.a.write("other.txt", "other");
  p.a.syncOk();
  p.b.syncOk();

  fs::rename(p.a.root() + "/photo.jpg", p.a.root() + "/Photo.JPG");
  for (int pass = 0; pass < 2; ++pass) {
    RunResult a = p.a.syncOk();
    EXPECT_FALSE(contains(a.out, "  deleted ")) << a.out;
  }
  p.b.syncOk();
  EXPECT_EQ(p.b.read("photo.jpg"), "pixels");
}

TEST_F(DeletionPropagation, LegacyFileClaimedByPrefixedFolderIsScrubbedNotDeleted) {
  DevicePair p(server());
  p.a.write("Photos/a.jpg", "old photo");
  p.a.write("r.txt", "root file");
  p.a.syncOk();
  p.b.syncOk();

  // A sibling folder takes over the Photos prefix; the old copy still lies under the root.
  std::string photos = p.a.dev.home.path() + "/Photos";
  fs::create_directories(photos);
  std::ofstream(photos + "/new.jpg") << "new photo";
  std::string root = p.a.root();
  p.a.editConfig([&](Json& c) {
    c["sync_folders"] = Json::array({Json{{"local_path", root}, {"prefix", ""}, {"primary", true}},
                                     Json{{"local_path", photos}, {"prefix", "Photos"}}});
  });
  RunResult a = p.a.syncOk();
  EXPECT_EQ(countOf(a.err, "info: scrubbing Photos/a.jpg from local state without cloud-delete — its bytes still "
                           "live under the empty-prefix root (prefix collision); move them into the prefixed folder "
                           "or delete the subtree to resolve\n"),
            1u)
      << a.err;
  EXPECT_FALSE(contains(a.out, "  deleted ")) << a.out;
  // The cloud file stays, and the folder that now owns its prefix receives it.
  EXPECT_TRUE(contains(a.out, "  pulled Photos/a.jpg (9 bytes)\n")) << a.out;
  std::ifstream in(photos + "/a.jpg");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "old photo");

  p.b.syncOk();
  EXPECT_EQ(p.b.read("Photos/a.jpg"), "old photo");
  EXPECT_EQ(p.b.read("Photos/new.jpg"), "new photo");
}

}  // namespace
}  // namespace murkle::e2e
