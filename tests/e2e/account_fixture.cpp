/*
 * Shared helpers for the end-to-end account tests. ServerProcess starts the server on a port
 * chosen by the system, inside its own scratch directory, and reads the URL it reports from the
 * log. Device runs the client binary with its own home environment, and can load the master key
 * in-process under that same environment to fingerprint it. The free functions compute the current
 * TOTP code, pull printed recovery codes out of command output and make email addresses that
 * differ across calls and processes.
 */
#include "e2e/account_fixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"
#include "crypto/keystore.h"
#include "crypto/primitives.h"

extern char** environ;

namespace murkle::e2e {

namespace {

// Returns the file's whole contents. If the file cannot be opened, nothing is read and the result
// is empty.
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets variables for the lifetime of the guard and puts the old values back.
class EnvOverride {
 public:
  // For each variable, records its current value, or its absence as nullopt, before setting it or
  // unsetting it when the given value is nullopt.
  explicit EnvOverride(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Puts back each saved value in the order it was saved, unsetting variables that were absent
  // before.
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The ctest properties currently deliver only the first of the program variables, so
// the server is also looked for beside murkle-syncd (both are built into one directory).
std::string serverProgram() {
  // A non-empty MURKLE_SERVER takes priority over the path beside murkle-syncd.
  if (const char* s = std::getenv("MURKLE_SERVER"); s && *s) return s;
  std::string syncd = binaryFromEnv("MURKLE_SYNCD");
  return std::filesystem::path(syncd).parent_path() / "murkle-server";
}

}  // namespace

ServerProcess::ServerProcess() {
  const std::string program = serverProgram();
  const std::string log = data_.path() + "/server.log";
  const std::string dataDir = data_.path() + "/data";
  // Port 0 lets the system choose a free port. The actual address is learned from the log below.
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--data", dataDir, "--no-fsync"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin reads from /dev/null, stdout truncates and writes the log, and stderr is
  // duplicated from stdout, so both streams land in one log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) throw std::runtime_error("start murkle-server: " + std::string(std::strerror(rc)));

  // The log is re-read every 20 ms for up to 60 seconds until the address line appears, and its
  // URL becomes url_.
  static const std::regex listening("listening on (http://[0-9.]+:[0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = readWhole(log);
    if (std::regex_search(text, m, listening)) {
      url_ = m[1];
      return;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has already been reaped, so pid_ is cleared to keep the destructor from
      // signalling or waiting on it.
      pid_ = -1;
      throw std::runtime_error("murkle-server exited early: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("murkle-server did not report its address: " + readWhole(log));
}

// Asks the server to stop with SIGTERM and waits up to 250 × 20 ms = 5 s before sending SIGKILL
// and reaping it.
ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string ServerProcess::enableTotp(const std::string& email) const {
  // Runs the server binary's TOTP subcommand against the running server's data directory.
  RunResult r = runBinary(serverProgram(),
                          {"totp", "enable", "--email", email, "--data", dataDir() + "/data"});
  if (r.status != 0) throw std::runtime_error("totp enable failed: " + r.err);
  std::string secret = r.out;
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  return secret;
}

// Every client run gets this device's home environment and a 180-second timeout.
RunResult Device::run(const std::vector<std::string>& args, std::optional<std::string> stdinData) const {
  RunOptions options;
  options.env = home.env();
  options.stdinData = std::move(stdinData);
  options.timeout = std::chrono::seconds(180);
  return runBinary(binaryFromEnv("MURKLE_SYNCD"), args, options);
}

RunResult Device::init(const ServerProcess& server, const std::string& email, const std::string& password,
                       const std::string& name, const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"init",          "--server", server.url(), "--email", email, "--device-name",
                                   name,            "--password-stdin"};
  args.insert(args.end(), extra.begin(), extra.end());
  // With --password-stdin the password is read as one line from standard input, hence the trailing
  // newline.
  return run(args, password + "\n");
}

bool Device::has(const std::string& file) const {
  return std::filesystem::exists(configDir() + "/" + file);
}

std::string Device::masterKeyFingerprint() const {
  // The device's environment is set in this process only while the key is loaded.
  EnvOverride env(home.env());
  // forgetCachedDeviceKey is called before and after the load, so another device's state is not
  // reused and none is left behind.
  crypto::forgetCachedDeviceKey();
  Bytes key = crypto::loadMasterKey();
  crypto::forgetCachedDeviceKey();
  std::string fp = crypto::sha256Hex(key);
  // The fingerprint is taken first, then the key bytes are wiped.
  secureZero(key);
  return fp;
}

std::string totpNow(const std::string& base32Secret) {
  Bytes key = decodeBase32NoPad(base32Secret);
  // The counter counts 30-second steps since the epoch and is written as 8 big-endian bytes.
  uint64_t counter = static_cast<uint64_t>(std::time(nullptr)) / 30;
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last MAC byte choose an offset. SHA-1 gives 20 bytes, so the offset
  // is at most 15 and bytes offset to offset+3 stay in range.
  int offset = mac[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  char out[7];
  // The top bit is masked off, the value is taken modulo one million and zero-padded, so 1234
  // becomes "001234".
  std::snprintf(out, sizeof out, "%06u", bin % 1000000);
  return out;
}

std::vector<std::string> recoveryCodesIn(const std::string& output) {
  // The number field " 0" to "19" covers items 1 through 19, each followed by one four-group code
  // on its own line.
  static const std::regex line(R"(\n  [ 1][0-9]\. ([A-Z2-7]{6}-[A-Z2-7]{6}-[A-Z2-7]{6}-[A-Z2-7]{6})\n)");
  std::vector<std::string> codes;
  size_t begin = output.find("=== RECOVERY CODES");
  // Output without the recovery block gives an empty list.
  if (begin == std::string::npos) return codes;
  std::string block = output.substr(begin);
  // Each line's leading "\n" is the previous line's end, so search overlapping.
  for (auto it = block.cbegin();;) {
    std::smatch m;
    if (!std::regex_search(it, block.cend(), m, line)) break;
    codes.push_back(m[1]);
    // Searching resumes at the match's final newline, so that newline can start the next line's
    // match.
    it = m[0].second - 1;
  }
  return codes;
}

std::string uniqueEmail(const std::string& name) {
  static std::atomic<int> counter{0};
  // The process id separates parallel test processes, and the atomic counter separates calls
  // within one process.
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@example.test";
}

}  // namespace murkle::e2e
