// The pull side through the real binaries: paging, prefixes no local folder maps, and
// objects whose content never matches their checksum.

#include <filesystem>
#include <fstream>

#include "e2e/fixture.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

using SyncPull = ServerSuite;

// 1200 small files spread over 12 directories by i % 12. File 643 lands in d7, because 643 % 12 =
// 7, and contains "643".
TEST_F(SyncPull, TwelveHundredFilesArriveThroughThreePages) {
  DevicePair p(server());
  for (int i = 0; i < 1200; ++i) p.a.write("d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".txt", std::to_string(i));
  RunResult a = p.a.syncOk();
  // On failure, only the last 200 characters of the output are printed.
  EXPECT_NE(a.out.find("pushed=1200"), std::string::npos) << a.out.substr(a.out.size() - 200);
  RunResult b = p.b.syncOk();
  // The trailing space keeps "pulled=1200" from matching a longer number.
  EXPECT_NE(b.out.find("pulled=1200 "), std::string::npos) << b.out.substr(b.out.size() - 200);
  EXPECT_EQ(p.b.files().size(), 1200u);
  EXPECT_EQ(p.b.read("d7/f643.txt"), "643");
}

TEST_F(SyncPull, UnmappedPrefixHoldsTheCheckpointUntilAFolderTakesIt) {
  DevicePair p(server());
  std::string docs = p.b.dev.home.path() + "/DocsHere";
  std::string work = p.b.dev.home.path() + "/WorkHere";
  // Configured folders must exist: a missing one may be an unmounted volume.
  fs::create_directories(docs);
  fs::create_directories(work);
  // Replaces the whole folder list with a single Docs mapping.
  p.b.editConfig([&](Json& c) { c["sync_folders"] = Json::array({Json{{"local_path", docs}, {"prefix", "Docs"}}}); });

  p.a.write("Docs/a.txt", "docs");
  p.a.write("Work/plan.txt", "work");
  p.a.syncOk();
  RunResult b1 = p.b.syncOk();
  EXPECT_NE(b1.err.find("info: skipping Work/plan.txt (no local folder maps its prefix)"), std::string::npos) << b1.err;
  EXPECT_TRUE(fs::exists(docs + "/a.txt"));
  // The checkpoint stays below the unmapped entry.
  Time planAt = Time::parse(p.a.state()["files"]["Work/plan.txt"]["updated_at"].get<std::string>());
  Time held = Time::parse(p.b.state()["last_checkpoint"].get<std::string>());
  EXPECT_TRUE(held.before(planAt));

  // Adding the Work mapping alone is enough for the next pass to pull the held-back file. Its size
  // is 4 bytes, for "work".
  p.b.editConfig([&](Json& c) { c["sync_folders"].push_back(Json{{"local_path", work}, {"prefix", "Work"}}); });
  RunResult b2 = p.b.syncOk();
  EXPECT_NE(b2.out.find("  pulled Work/plan.txt (4 bytes)"), std::string::npos) << b2.out << b2.err;
  std::ifstream in(work + "/plan.txt");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "work");
}

TEST_F(SyncPull, CorruptObjectsFailThreeTimesThenTombstoneOrSkip) {
  DevicePair p(server());
  p.a.write("good.txt", "good content");
  p.a.write("victim.txt", "victim content");
  p.a.write("flipped.txt", "flipped content");
  p.a.syncOk();
  Json files = p.a.state()["files"];
  auto blob = [&](const char* path) {
    // A server blob lives at data/blobs/<storage_key> under the server's data directory.
    return server().dataDir() + "/data/blobs/" + files[path]["storage_key"].get<std::string>();
  };
  std::string victimID = files["victim.txt"]["file_id"], flippedID = files["flipped.txt"]["file_id"];
  // XORs the low bit of the byte at offset 20 in place, so the blob no longer decrypts.
  auto flipByte = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(20);
    char c = static_cast<char>(f.get() ^ 0x01);
    f.seekp(20);
    f.put(c);
  };
  // Another object of the same account decrypts fine but carries the wrong checksum.
  fs::copy_file(blob("good.txt"), blob("victim.txt"), fs::copy_options::overwrite_existing);
  flipByte(blob("flipped.txt"));

  std::string allErr;
  std::string lateID;
  // Passes 1 and 2 fail both broken files, at attempts 1/3 and 2/3. The checkpoint stays at the
  // zero time the whole while.
  for (int pass = 1; pass <= 2; ++pass) {
    RunResult r = p.b.syncOk();
    allErr += r.err;
    std::string attempt = "(attempt " + std::to_string(pass) + "/3): ";
    EXPECT_NE(r.err.find("warn: apply " + victimID + " " + attempt + "checksum mismatch: server="), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("warn: apply " + flippedID + " " + attempt + "decrypt content: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("(errors occurred — checkpoint NOT advanced; will retry)"), std::string::npos) << r.out;
    EXPECT_EQ(p.b.state()["last_checkpoint"], "0001-01-01T00:00:00Z");
    if (pass == 1) {
      // A later broken object keeps failing after the first ones give up, so the
      // checkpoint stays where the delta still returns them.
      p.a.write("late.txt", "late content");
      p.a.syncOk();
      Json late = p.a.state()["files"]["late.txt"];
      lateID = late["file_id"];
      // The late blob is corrupted one pass after the others, so its attempt count trails them by
      // one.
      flipByte(server().dataDir() + "/data/blobs/" + late["storage_key"].get<std::string>());
    }
  }
  // On the third attempt, the checksum mismatch is tombstoned, the decrypt failure is given up on,
  // and the late file is only at 2/3.
  RunResult third = p.b.syncOk();
  allErr += third.err;
  EXPECT_NE(third.err.find("info: tombstoned corrupt object " + victimID + " (checksum mismatch)"), std::string::npos)
      << third.err;
  EXPECT_NE(third.err.find("warn: giving up on " + flippedID + " after 3 attempts ("), std::string::npos) << third.err;
  EXPECT_NE(third.err.find("warn: apply " + lateID + " (attempt 2/3)"), std::string::npos) << third.err;

  // The fourth pass gives up on the late file, and the already given-up file is only reported.
  // With no live errors left, the checkpoint finally advances.
  RunResult fourth = p.b.syncOk();
  allErr += fourth.err;
  EXPECT_NE(fourth.err.find("info: still skipping " + flippedID + " (gave up after 3 attempts: "), std::string::npos)
      << fourth.err;
  EXPECT_NE(fourth.err.find("warn: giving up on " + lateID), std::string::npos) << fourth.err;
  EXPECT_EQ(fourth.out.find("errors occurred"), std::string::npos) << fourth.out;
  EXPECT_NE(p.b.state()["last_checkpoint"], "0001-01-01T00:00:00Z");
  // The tombstone is logged once across all four passes, so it is not repeated after it is
  // recorded.
  EXPECT_EQ(countOf(allErr, "tombstoned corrupt object"), 1u) << allErr;
  // Neither broken object, nor the late one, leaves a file on the desktop.
  EXPECT_EQ(p.b.files(), std::vector<std::string>{"good.txt"});
}

}  // namespace
}  // namespace murkle::e2e
