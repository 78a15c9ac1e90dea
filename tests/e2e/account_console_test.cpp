// The hidden password prompt on a real terminal (a pseudo-terminal): nothing typed is
// echoed, and the terminal gets its echo back on every way out, Ctrl-C included.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "e2e/account_fixture.h"

extern char** environ;

namespace murkle::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A child whose standard streams are the slave side of a new pseudo-terminal, which is
// also its controlling terminal, so Ctrl-C typed on the master interrupts it.
class TerminalChild {
 public:
  TerminalChild(const std::vector<std::string>& args, const ScratchHome& home) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("openpt");
    std::string slaveName = ::ptsname(master_);
    // Kept open here so the terminal's settings can still be read after the child ends.
    slave_ = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : home.env())
      if (v) env[k] = *v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = binaryFromEnv("MURKLE_SYNCD");
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int fd = ::open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~TerminalChild() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // Reads what the child wrote until `text` shows up or the time is over.
  bool waitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    while (output_.find(text) == std::string::npos && Clock::now() < deadline) {
      if (!readSome(100)) break;
    }
    return output_.find(text) != std::string::npos;
  }

  bool echoOn() const {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  bool waitForEcho(bool on) const {
    for (int i = 0; i < 500; ++i) {
      if (echoOn() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // Waits for the child to end, collecting the rest of its output; the wait status.
  int finish() {
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      readSome(50);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (readSome(50)) {
        }
        return status;
      }
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs) {
    struct pollfd p {master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return !exited_;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string output_;
};

// recover asks for the new password with the hidden prompt before any server call.
const std::vector<std::string> kRecoverArgs = {"recover", "--server", "http://127.0.0.1:1", "--email",
                                               "a@example.test", "--code", "AAAAAA-BBBBBB-CCCCCC-DDDDDD"};

TEST(HiddenPrompt, TypedPasswordIsNotEchoedAndEchoComesBack) {
  ScratchHome home;
  TerminalChild child(kRecoverArgs, home);
  ASSERT_TRUE(child.waitForOutput("New account password: ")) << child.output();
  ASSERT_TRUE(child.waitForEcho(false));
  child.type("hunter2-secret\n");
  int status = child.finish();
  ASSERT_TRUE(WIFEXITED(status)) << child.output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(child.output(), ::testing::HasSubstr("error: recovery begin: "));
  EXPECT_THAT(child.output(), ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_TRUE(child.echoOn());
}

TEST(HiddenPrompt, CtrlCRestoresEchoAndStillInterrupts) {
  ScratchHome home;
  TerminalChild child(kRecoverArgs, home);
  ASSERT_TRUE(child.waitForOutput("New account password: ")) << child.output();
  ASSERT_TRUE(child.waitForEcho(false));
  child.type("half-typed\x03");
  int status = child.finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ": " << child.output();
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(child.echoOn());
  EXPECT_THAT(child.output(), ::testing::Not(::testing::HasSubstr("half-typed")));
}

}  // namespace
}  // namespace murkle::e2e
