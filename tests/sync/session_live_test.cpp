// The session's phases driven in-process against the real server, for the cases a
// whole pass cannot set up on its own: a refused upload, remote deletions, cancellation
// and folder reloads.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "crypto/envelope.h"
#include "crypto/keystore.h"
#include "e2e/fixture.h"
#include "sync/session.h"

namespace murkle::sync {
namespace {

namespace fs = std::filesystem;
using e2e::DevicePair;
using e2e::SyncDevice;

// A session of one device, with the process environment pointing at its home while
// the session lives (the key store and state paths are looked up from it).
struct Opened {
  explicit Opened(const SyncDevice& d) : env(d.dev.home.env()) {
    crypto::forgetCachedDeviceKey();
    session = newSession(io);
  }
  ~Opened() { crypto::forgetCachedDeviceKey(); }
  e2e::ScopedEnv env;
  std::istringstream in;
  std::ostringstream out, err;
  Io io{in, out, err};
  std::unique_ptr<Session> session;
};

class SessionLive : public e2e::ServerSuite {};

// The server's current version of a tracked file.
api::DeltaFile currentVersion(Session& s, const std::string& cloud) {
  auto rec = s.state().get(cloud);
  if (!rec) throw Error("not tracked: " + cloud);
  for (const auto& f : s.client().Delta(Time(), "", 500).files) {
    if (f.fileId == rec->FileID) return f;
  }
  throw Error("not on the server: " + cloud);
}

// Records, as the session's device, a version of `cloud` that reuses the object (and
// checksum) of `like` and claims `size` bytes. `cloud` is taken byte for byte.
void recordLike(Session& s, const std::string& cloud, const api::DeltaFile& like, int64_t size,
                const std::string& base = "") {
  api::RecordFileReq req;
  req.encryptedPath = base64Std(crypto::aeadEncrypt(asBytes(cloud), s.keys().pathEnc));
  req.pathHash = base64Std(crypto::hashPath(cloud, s.keys().pathHMAC));
  req.checksum = like.checksum;
  req.encryptedChecksum = like.encryptedChecksum;
  req.sizeBytes = size;
  req.storageKey = like.storageKey;
  req.baseChecksum = base;
  s.client().RecordFile(req);
}

TEST_F(SessionLive, RefusedUploadKeepsTheEditAndAdoptsTheServerVersion) {
  DevicePair p(server());
  p.a.write("f.txt", "base");
  p.a.syncOk();
  // The checkpoint passes this device's own uploads once a pull has listed them.
  EXPECT_FALSE(p.a.state().contains("last_checkpoint") &&
               p.a.state()["last_checkpoint"] == p.a.state()["files"]["f.txt"]["updated_at"]);
  p.a.syncOk();
  Json sa = p.a.state();
  EXPECT_EQ(sa["last_checkpoint"], sa["files"]["f.txt"]["updated_at"]);
  p.b.syncOk();

  p.a.write("f.txt", "from laptop");
  p.a.syncOk();
  p.b.write("f.txt", "from desktop!");

  Opened b(p.b);
  LocalTarget target = locate(p.b.root(), "f.txt", false);
  b.session->uploadIfChanged(target, "f.txt");
  std::string out = b.out.str();
  EXPECT_NE(out.find("  conflict on f.txt: kept local copy as f (conflict - Desktop - "), std::string::npos) << out;
  EXPECT_NE(out.find("  conflict on f.txt: adopted server version (11 bytes)"), std::string::npos) << out;
  EXPECT_EQ(p.b.read("f.txt"), "from laptop");
  auto files = p.b.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(p.b.read(files[0]), "from desktop!");  // "f (conflict - …).txt" sorts first
  EXPECT_EQ(b.session->state().get("f.txt")->PlaintextChecksum,
            p.a.state()["files"]["f.txt"]["plaintext_checksum"].get<std::string>());
}

TEST_F(SessionLive, RemoteDeletionsAndCancellation) {
  DevicePair p(server());
  for (const char* f : {"keep.txt", "gone.txt", "edited.txt", "u.txt"}) p.a.write(f, std::string("v1 of ") + f);
  p.a.syncOk();
  p.b.syncOk();
  fs::remove(p.b.root() + "/u.txt");
  {
    // Forget u.txt on the second device, as if it had never been synced there.
    Opened b(p.b);
    b.session->state().del("u.txt");
    b.session->state().save();
  }
  {
    Opened a(p.a);
    for (const char* f : {"gone.txt", "edited.txt", "u.txt"}) {
      auto rec = a.session->state().get(f);
      ASSERT_TRUE(rec) << f;
      a.session->client().DeleteFile(rec->PlaintextChecksum, rec->FileID);
    }
  }
  p.b.write("edited.txt", "edited on the desktop");
  p.b.write("u.txt", "never tracked here");

  Opened b(p.b);
  Context canceled = Context::background().withCancel();
  canceled.cancel();
  try {
    b.session->pullRemote(canceled);
    ADD_FAILURE() << "pull ignored the cancellation";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(Sentinel::Canceled)) << e.what();
  }
  EXPECT_TRUE(p.b.exists("gone.txt"));

  PullResult r = b.session->pullRemote(Context::background());
  std::string out = b.out.str();
  EXPECT_EQ(r.applied, 3u);
  EXPECT_FALSE(r.errorsOccurred);
  EXPECT_NE(out.find("  deleted gone.txt (remote)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  conflict on edited.txt: kept local copy as edited (conflict - Desktop - "), std::string::npos)
      << out;
  EXPECT_NE(out.find("  deleted edited.txt (remote)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("u.txt"), std::string::npos) << out;
  EXPECT_EQ(b.err.str().find("u.txt"), std::string::npos) << b.err.str();
  EXPECT_FALSE(p.b.exists("gone.txt"));
  EXPECT_FALSE(p.b.exists("edited.txt"));
  EXPECT_EQ(p.b.read("u.txt"), "never tracked here");
  EXPECT_EQ(p.b.read("keep.txt"), "v1 of keep.txt");
  EXPECT_FALSE(b.session->state().get("gone.txt"));
  auto files = p.b.files();
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(p.b.read(files[0]), "edited on the desktop");
}

TEST_F(SessionLive, FolderReload) {
  DevicePair p(server());
  Opened b(p.b);
  std::string config = p.b.dev.configDir() + "/config.json";
  auto touchLater = [&](int seconds) {
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = b.session->cfgModTime.unixSeconds() + seconds;
    times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), times, 0), 0);
  };

  b.session->maybeReloadFolders();
  EXPECT_EQ(b.out.str(), "");

  std::string photos = p.b.dev.home.path() + "/Photos";
  p.b.editConfig([&](Json& c) {
    c["sync_folders"] = Json::array({Json{{"local_path", p.b.root()}, {"prefix", ""}},
                                     Json{{"local_path", photos}, {"prefix", "Photos"}}});
  });
  touchLater(1);
  b.session->maybeReloadFolders();
  EXPECT_NE(b.out.str().find("] folder set reloaded: " + p.b.root() + "," + photos + "→Photos\n"), std::string::npos)
      << b.out.str();
  EXPECT_EQ(b.session->folders().folders.size(), 2u);

  p.b.editConfig([&](Json& c) { c["sync_folders"][1]["prefix"] = ""; });
  touchLater(2);
  b.session->maybeReloadFolders();
  b.session->maybeReloadFolders();
  EXPECT_EQ(e2e::countOf(b.err.str(), "warn: resolve folders on reload (keeping current set): sync_folders[1]: at most "
                                      "one folder may use an empty prefix"),
            1u)
      << b.err.str();
  EXPECT_EQ(b.session->folders().folders.size(), 2u);
}

TEST_F(SessionLive, VersionRecordedDuringAnUploadPassIsStillPulled) {
  DevicePair p(server());
  p.a.write("mine.txt", "from laptop");
  p.b.syncOk();
  {
    // The laptop's pass: its pull lists nothing, then the desktop records a file, then
    // the laptop uploads (a later time than the desktop's version) and checkpoints.
    Opened a(p.a);
    PullResult pull = a.session->pullRemote(Context::background());
    EXPECT_EQ(pull.applied, 0u);
    p.b.write("theirs.txt", "from desktop");
    p.b.syncOk();
    a.session->walkLocalFiles(Context::background(), true);
    a.session->advanceCheckpoint(pull);
    a.session->state().save();
  }
  p.a.syncOk();
  p.a.syncOk();
  EXPECT_TRUE(p.a.exists("theirs.txt"));
  EXPECT_EQ(p.a.read("theirs.txt"), "from desktop");
}

TEST_F(SessionLive, SaveDuringDownloadIsNeverOverwritten) {
  DevicePair p(server());
  p.a.write("f.txt", "v1");
  p.a.write("g.txt", "v1");
  p.a.syncOk();
  p.b.syncOk();
  p.a.write("f.txt", "v2 from laptop");
  {
    Opened a(p.a);
    a.session->syncOnce(Context::background());
    auto rec = a.session->state().get("g.txt");
    ASSERT_TRUE(rec);
    a.session->client().DeleteFile(rec->PlaintextChecksum, rec->FileID);
  }

  Opened b(p.b);
  // The new f.txt is listed before the deletion of g.txt: each is saved right before
  // it would be replaced or removed.
  int saves = 0;
  b.session->testHookBeforeReplace = [&] {
    if (++saves == 1) p.b.write("f.txt", "saved on the desktop meanwhile");
    if (saves == 2) p.b.write("g.txt", "also saved on the desktop");
  };
  PullResult r = b.session->pullRemote(Context::background());
  EXPECT_EQ(saves, 2);
  EXPECT_TRUE(r.errorsOccurred);
  EXPECT_EQ(e2e::countOf(b.err.str(), "local file changed during download"), 2u) << b.err.str();
  EXPECT_EQ(p.b.read("f.txt"), "saved on the desktop meanwhile");
  EXPECT_EQ(p.b.read("g.txt"), "also saved on the desktop");
  EXPECT_EQ(p.b.files().size(), 2u);

  // The next pull finds the saves and keeps them as conflict copies.
  b.session->testHookBeforeReplace = nullptr;
  r = b.session->pullRemote(Context::background());
  EXPECT_FALSE(r.errorsOccurred) << b.err.str();
  EXPECT_EQ(p.b.read("f.txt"), "v2 from laptop");
  EXPECT_FALSE(p.b.exists("g.txt"));
  auto files = p.b.files();  // "f (conflict …).txt", "f.txt", "g (conflict …).txt"
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(p.b.read(files[0]), "saved on the desktop meanwhile");
  EXPECT_EQ(p.b.read(files[2]), "also saved on the desktop");
}

TEST_F(SessionLive, NamesTheWalkNeverReportsAreNotPulled) {
  DevicePair p(server());
  p.a.write("real.txt", "real");
  p.a.syncOk();
  p.b.syncOk();
  const std::string markerBefore = p.b.read(".murkle-folder");
  const std::vector<std::string> odd = {".murkle-folder", "docs/.syncd-0011223344556677", "back\\slash.txt",
                                        std::string("bad\xff.txt"), "docs/.hidden/x.txt"};
  {
    Opened a(p.a);
    api::DeltaFile like = currentVersion(*a.session, "real.txt");
    for (const auto& path : odd) recordLike(*a.session, path, like, 4);
  }
  e2e::RunResult b = p.b.syncOk();
  EXPECT_EQ(e2e::countOf(b.err, "info: skipping "), odd.size()) << b.err;
  EXPECT_EQ(e2e::countOf(b.err, "a name this device never syncs"), odd.size()) << b.err;
  EXPECT_EQ(p.b.read(".murkle-folder"), markerBefore);
  EXPECT_EQ(p.b.files(), std::vector<std::string>{"real.txt"});
  EXPECT_EQ(p.b.state()["files"].size(), 1u);
  b = p.b.syncOk();
  EXPECT_EQ(b.err.find("info: skipping "), std::string::npos) << b.err;  // past them for good

  // Nothing was deleted on the server.
  Opened a(p.a);
  size_t live = 0;
  for (const auto& f : a.session->client().Delta(Time(), "", 500).files) live += f.isDeleted ? 0 : 1;
  EXPECT_EQ(live, odd.size() + 1);
}

TEST_F(SessionLive, WrongSizeFromAnotherDeviceIsPutRight) {
  DevicePair p(server());
  p.a.write("f.txt", "hello");
  p.a.syncOk();
  p.b.syncOk();
  p.a.write("g.txt", "world!");
  p.a.syncOk();
  {
    Opened a(p.a);
    for (const char* path : {"f.txt", "g.txt"}) {
      api::DeltaFile cur = currentVersion(*a.session, path);
      recordLike(*a.session, path, cur, 999, cur.checksum);
    }
  }
  // f.txt is already in step on the desktop, g.txt is downloaded.
  p.b.syncOk();
  EXPECT_EQ(p.b.state()["files"]["f.txt"]["size_bytes"], 5);
  EXPECT_EQ(p.b.state()["files"]["g.txt"]["size_bytes"], 6);

  // A record with a wrong size is read once more and put right, not sent every pass.
  {
    Opened b(p.b);
    b.session->state().get("f.txt")->SizeBytes = 999;
    b.session->state().save();
  }
  p.b.syncOk();
  EXPECT_EQ(p.b.state()["files"]["f.txt"]["size_bytes"], 5);
}

}  // namespace
}  // namespace murkle::sync
