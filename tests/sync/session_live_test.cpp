// The session's phases driven in-process against the real server, for the cases a
// whole pass cannot set up on its own: a refused upload, remote deletions, cancellation
// and folder reloads.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

TEST_F(SessionLive, RefusedUploadKeepsTheEditAndAdoptsTheServerVersion) {
  DevicePair p(server());
  p.a.write("f.txt", "base");
  p.a.syncOk();
  // A pass that pulled nothing moves the checkpoint past this device's own uploads.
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

}  // namespace
}  // namespace murkle::sync
