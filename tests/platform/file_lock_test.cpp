#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "platform/processes.h"
#include "platform/spawn.h"

namespace murkle::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "murkle-lock-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(FileLock, SecondHolderIsRefusedUntilRelease) {
  TempDir dir;
  std::string path = (dir.path / "daemon.lock").string();
  writeFileInPlace(path, "old content that is longer\n", 0600);

  FileLock first = FileLock::open(path);
  ASSERT_TRUE(first.tryLockExclusive());
  first.overwrite("42\n");
  EXPECT_EQ(readFile(path), "42\n");

  // flock belongs to the open file: a second open is refused even in this process.
  FileLock second = FileLock::open(path);
  EXPECT_FALSE(second.tryLockExclusive());

  first.release();
  first.release();  // a second release does nothing
  EXPECT_TRUE(second.tryLockExclusive());
  EXPECT_EQ(readFile(path), "42\n");  // never truncated by opening or unlocking
}

TEST(FileLock, HeldByAnotherProcessAndFreedWhenItEnds) {
  TempDir dir;
  std::string path = (dir.path / "daemon.lock").string();
  std::string log = (dir.path / "flock.log").string();
  // -o: flock itself holds the lock and its sleeping child does not.
  int pid = startDetached({"/usr/bin/flock", "-o", "-x", path, "/usr/bin/sleep", "30"}, log);

  FileLock mine = FileLock::open(path);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !mine.tryLockExclusive();
    if (!refused) {
      mine.release();  // the child has not taken it yet
      mine = FileLock::open(path);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(refused);

  // A holder that is killed never leaves a stale lock behind.
  std::vector<int> family{pid};
  std::string children;
  for (int i = 0; i < 200 && children.empty(); ++i) {
    children = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (size_t at = 0; at < children.size();) {
    size_t end = children.find(' ', at);
    if (end == std::string::npos) end = children.size();
    if (end > at) family.push_back(std::stoi(children.substr(at, end - at)));
    at = end + 1;
  }
  // Killing flock first would leave its child to finish its sleep; stop it with it.
  kill(pid, SIGKILL);
  stopProcesses(family, std::chrono::milliseconds(0), std::chrono::seconds(5));
  bool taken = false;
  for (int i = 0; i < 200 && !taken; ++i) {
    taken = mine.tryLockExclusive();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(taken);
}

TEST(FileLock, OpenInMissingDirectoryFails) {
  try {
    FileLock::open("/nonexistent-murkle-dir/daemon.lock");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "open /nonexistent-murkle-dir/daemon.lock: no such file or directory");
  }
}

}  // namespace
}  // namespace murkle::platform
