// The real murkle-server program: its start line, a kill -9 that loses nothing
// acknowledged, and a clean stop on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dirs.h"
#include "server_fixture.h"

extern char** environ;

namespace murkle::server {
namespace {

using testing::Account;
using testing::Device;
using testing::randomB64;
using testing::randomHex64;
using testing::TempDir;

// MURKLE_SERVER wins only when it names an existing path; the fallback is not checked here, and
// the constructor throws if it is absent.
std::string serverBinary() {
  const char* env = std::getenv("MURKLE_SERVER");
  if (env && pathExists(env)) return env;
  // Run by hand from the build tree: tests/server_tests next to ../murkle-server.
  return dirName(dirName(platform::executablePath())) + "/murkle-server";
}

// Runs the real server as a child on an OS-chosen loopback port and blocks until its start line
// arrives. The destructor SIGKILLs and reaps it unless signalAndWait already did.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dataDir) {
    std::string bin = serverBinary();
    if (!pathExists(bin)) throw errorf("murkle-server not built at {}", bin);
    int out[2];
    if (::pipe(out) != 0) throw Error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end and its copy of the read end is closed, so
    // only the parent reads; stderr is discarded.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Port 0 lets the OS pick a free port, so the start line is the only place the real one shows
    // up.
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--data", dataDir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end was closed just above, so if the child exits before printing a
    // newline, the read loop sees end of file instead of blocking forever.
    if (rc != 0) {
      ::close(out[0]);
      throw errorf("spawn {}: {}", bin, rc);
    }
    // The first line says where it listens, once it is ready.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw errorf("unexpected start line {}", line);
    url_ = line.substr(0, line.find(' ', prefix.size())).substr(std::string("listening on ").size());
  }
  // pid_ is -1 after signalAndWait, so a reaped child is not signalled or waited for again.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }
  // Sends sig and returns the wait status.
  int signalAndWait(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Twenty files recorded through one server process must all come back, in order and byte for byte,
// from a second process started on the same data directory after a SIGKILL.
TEST(Restart, NothingAcknowledgedIsLostAfterKillMinus9) {
  TempDir dir;
  std::string data = dir.path() + "/data";
  struct Kept {
    std::string pathHash, checksum, body;
  };
  std::vector<Kept> kept;
  std::string email = "durable@example.com";
  testing::Password password;
  crypto::DeviceKeyPair keys = crypto::generateDeviceKey();
  Uuid deviceId;
  {
    ServerProcess first(data);
    Account account(first.url(), email);
    account.password() = password;
    account.create();
    deviceId = account.anon()
                   .Enroll(email, "d", testing::b64(keys.publicKey), password.authSecret(), "coordinated", "")
                   .deviceId;
    api::Client c(first.url(), deviceId, keys.privateKey);
    for (int i = 0; i < 20; ++i) {
      Kept k{randomB64(32), randomHex64(), "body " + std::to_string(i)};
      Account::put(c, k.pathHash, k.checksum, "", k.body);
      kept.push_back(k);
    }
    // SIGKILL gives the server no chance to flush; WIFSIGNALED confirms it died by the signal
    // rather than by exiting.
    int status = first.signalAndWait(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  ServerProcess second(data);
  api::Client c(second.url(), deviceId, keys.privateKey);
  // The limit of 500 is far above the 20 files, so one page holds them all; the loop below
  // compares by index, so order matters.
  auto files = c.Delta(Time(), "", 500).files;
  ASSERT_EQ(files.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(files[i].pathHash, kept[i].pathHash);
    EXPECT_EQ(files[i].checksum, kept[i].checksum);
    std::string got;
    c.getFromPresigned(c.PresignDownload(files[i].storageKey).downloadUrl,
                       [&](ByteView b) { got.append(b.begin(), b.end()); });
    EXPECT_EQ(got, kept[i].body);
  }
  // The account and its key survived as well.
  api::Client anon(second.url());
  anon.FetchMasterKey(email, password.authSecret(), "");
  // New versions keep counting upwards after the restart.
  auto next = Account::put(c, kept[0].pathHash, randomHex64(), kept[0].checksum);
  // The new version of the first path, based on its old checksum, must get an updatedAt later than
  // any stamp from before the kill.
  EXPECT_TRUE(next.updatedAt.after(files.back().updatedAt));

  // Unlike the kill above, SIGTERM must end in a normal exit with status 0.
  int status = second.signalAndWait(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace murkle::server
