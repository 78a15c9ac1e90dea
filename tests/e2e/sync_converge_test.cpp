// Two devices on one account converge through the real murkle-syncd and server.

#include <filesystem>
#include <fstream>
#include <random>

#include "e2e/fixture.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

using SyncConverge = ServerSuite;

// Gives the same bytes for the same seed. Each 64-bit draw fills 8 bytes, and the last draw is cut
// short: for n=10, two draws supply 8 bytes and then 2.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    // Byte j of the draw goes out lowest byte first, since the shift is 8*j.
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

TEST_F(SyncConverge, CreateEditRenameArriveByteIdentical) {
  DevicePair p(server());
  p.a.write("docs/hello.txt", "hello\n");
  p.a.write("notes.md", "first draft\n");
  p.a.syncOk();
  RunResult b1 = p.b.syncOk();
  // "hello\n" is 6 bytes. The two-space indent is part of the line being matched.
  EXPECT_NE(b1.out.find("  pulled docs/hello.txt (6 bytes)"), std::string::npos) << b1.out;
  EXPECT_EQ(p.b.read("docs/hello.txt"), "hello\n");
  EXPECT_EQ(p.b.read("notes.md"), "first draft\n");

  p.a.write("notes.md", "second draft, longer\n");
  RunResult a2 = p.a.syncOk();
  // "second draft, longer\n" is 21 bytes.
  EXPECT_NE(a2.out.find("  pushed notes.md (21 bytes)"), std::string::npos) << a2.out;
  p.b.syncOk();
  EXPECT_EQ(p.b.read("notes.md"), "second draft, longer\n");

  // An edit made on the second device travels back the same way.
  p.b.write("docs/hello.txt", "hello from the desktop\n");
  // The desktop pushes first and the laptop then pulls, so the edit makes the trip in the reverse
  // direction.
  p.b.syncOk();
  p.a.syncOk();
  EXPECT_EQ(p.a.read("docs/hello.txt"), "hello from the desktop\n");

  // Rename = delete the old name, create the new one.
  fs::rename(p.a.root() + "/notes.md", p.a.root() + "/notes-final.md");
  p.a.syncOk();
  p.b.syncOk();
  EXPECT_EQ(p.b.read("notes-final.md"), "second draft, longer\n");

  // Nothing changed: the next passes upload nothing and pull nothing.
  RunResult quiet = p.a.syncOk();
  // The quiet pass must print neither a push of the renamed file nor any pull.
  EXPECT_EQ(quiet.out.find("pushed notes"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("  pulled "), std::string::npos) << quiet.out;
}

TEST_F(SyncConverge, EditsOnBothSidesKeepAConflictCopy) {
  DevicePair p(server());
  p.a.write("report.docx", "base\n");
  p.a.syncOk();
  p.b.syncOk();

  p.a.write("report.docx", "laptop edit\n");
  p.b.write("report.docx", "desktop edit\n");
  // The laptop syncs first, so its edit becomes the server's version. The desktop then keeps the
  // remote bytes under the original name and moves its own edit to a conflict copy.
  p.a.syncOk();
  RunResult b = p.b.syncOk();

  std::string copy;
  for (const auto& f : p.b.files()) {
    if (f.rfind("report (conflict - Desktop - ", 0) == 0) copy = f;
  }
  ASSERT_FALSE(copy.empty()) << b.out;
  // "report (conflict - Desktop - YYYY-MM-DD).docx"
  ASSERT_EQ(copy.size(), std::string("report (conflict - Desktop - 2026-03-05).docx").size()) << copy;
  EXPECT_EQ(copy.substr(copy.size() - 6), ").docx");
  EXPECT_NE(b.out.find("  conflict on report.docx: kept local copy as " + copy), std::string::npos) << b.out;
  EXPECT_EQ(p.b.read(copy), "desktop edit\n");
  EXPECT_EQ(p.b.read("report.docx"), "laptop edit\n");

  p.a.syncOk();
  EXPECT_EQ(p.a.read(copy), "desktop edit\n");
  EXPECT_EQ(p.a.read("report.docx"), "laptop edit\n");
  // Once the laptop pulls the conflict copy, both trees hold the same names.
  EXPECT_EQ(p.a.files(), p.b.files());
}

// Both devices create identical bytes before either syncs. The desktop should only adopt the
// server's file_id and checksum, with no pull and no conflict.
TEST_F(SyncConverge, IdenticalRemoteVersionOnlyReRecords) {
  DevicePair p(server());
  p.a.write("same.txt", "same bytes\n");
  p.b.write("same.txt", "same bytes\n");
  p.a.syncOk();
  RunResult b = p.b.syncOk();
  EXPECT_EQ(b.out.find("pulled same.txt"), std::string::npos) << b.out;
  EXPECT_EQ(b.out.find("conflict"), std::string::npos) << b.out;
  EXPECT_EQ(p.b.files(), std::vector<std::string>{"same.txt"});
  Json sa = p.a.state()["files"]["same.txt"];
  Json sb = p.b.state()["files"]["same.txt"];
  EXPECT_EQ(sb["file_id"], sa["file_id"]);
  EXPECT_EQ(sb["plaintext_checksum"], sa["plaintext_checksum"]);
}

TEST_F(SyncConverge, WhatTheWalkSkipsAndWhatItKeeps) {
  DevicePair p(server());
  p.a.write(".hidden", "no");
  p.a.write(".cache/blob", "no");
  p.a.write(".murkle/system/devices/x/state.json", "{}");
  p.a.write("docs/.murkle/note.txt", "deep .murkle is ordinary");
  p.a.write("CON.txt", "device-bound but backed up");
  p.a.write("plain.txt", "plain");
  // The link targets live in the device home, outside the sync root, so any file recorded under
  // linkdir/ or link.txt would mean a link had been followed.
  fs::path outside = fs::path(p.a.dev.home.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "o.txt") << "outside";
  fs::create_symlink(outside, fs::path(p.a.root()) / "linkdir");
  fs::create_symlink(outside / "o.txt", fs::path(p.a.root()) / "link.txt");

  RunResult a = p.a.syncOk();
  EXPECT_NE(a.err.find("info: CON.txt is device-bound (path.bound.windows-illegal): Still backed up where the name "
                       "is allowed. Won't sync to Windows because of the name. Rename if you want it everywhere."),
            std::string::npos)
      << a.err;
  Json files = p.a.state()["files"];
  EXPECT_EQ(files["CON.txt"]["device_bound"], true);
  EXPECT_FALSE(files["plain.txt"].contains("device_bound"));
  for (const char* skipped : {".hidden", ".cache/blob", "linkdir/o.txt", "link.txt"}) {
    EXPECT_FALSE(files.contains(skipped)) << skipped;
  }

  // Announced again on every walk, even with nothing to upload.
  EXPECT_NE(p.a.syncOk().err.find("info: CON.txt is device-bound"), std::string::npos);

  p.b.syncOk();
  // The list is in sorted order: the dotted system path first, then CON.txt.
  EXPECT_EQ(p.b.files(), (std::vector<std::string>{".murkle/system/devices/x/state.json", "CON.txt",
                                                    "docs/.murkle/note.txt", "plain.txt"}));
}

// On the desktop, "docs" is a symlink out of the sync root, so the incoming docs/x.txt must not be
// written through it.
TEST_F(SyncConverge, RemotePathThroughALocalSymlinkWritesNothingOutside) {
  DevicePair p(server());
  fs::path outside = fs::path(p.b.dev.home.path()) / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(p.b.root());
  fs::create_symlink(outside, fs::path(p.b.root()) / "docs");

  p.a.write("docs/x.txt", "must not escape");
  p.a.write("ok.txt", "fine");
  p.a.syncOk();
  RunResult b = p.b.syncOk();
  EXPECT_NE(b.err.find("is a symbolic link inside the sync folder; not following it"), std::string::npos) << b.err;
  // The refusal counts as a failed apply, numbered 1 of 3, and holds the checkpoint back so the
  // file is retried.
  EXPECT_NE(b.err.find("(attempt 1/3)"), std::string::npos) << b.err;
  EXPECT_NE(b.out.find("checkpoint NOT advanced"), std::string::npos) << b.out;
  EXPECT_TRUE(fs::is_empty(outside));
  // The other file in the same pass still lands.
  EXPECT_EQ(p.b.read("ok.txt"), "fine");
  EXPECT_TRUE(fs::is_symlink(fs::path(p.b.root()) / "docs"));
}

TEST_F(SyncConverge, FileOfManyChunksArrivesByteIdentical) {
  DevicePair p(server());
  // 24 MiB plus 12345 bytes gives 25165824 + 12345 = 25178169, the size expected in the push line.
  std::string big = randomBytes(24 * 1024 * 1024 + 12345, 7);
  p.a.write("media/big.bin", big);
  RunResult a = p.a.syncOk();
  EXPECT_NE(a.out.find("  pushed media/big.bin (25178169 bytes)"), std::string::npos) << a.out;
  p.b.syncOk();
  // Compared with == inside EXPECT_TRUE, so a failure does not print two 24 MiB strings.
  EXPECT_TRUE(p.b.read("media/big.bin") == big);
  // No temporary file is left behind.
  EXPECT_EQ(p.b.files(), std::vector<std::string>{"media/big.bin"});
}

}  // namespace
}  // namespace murkle::e2e
