/*
 * Tests the per-user secret file kept under $XDG_DATA_HOME/murkle. Racing loadOrCreateUserSecret
 * calls must agree on one key stored with strict modes. loadUserSecret must never create a missing
 * file, and neither loader may replace a damaged one. The fixture points XDG_DATA_HOME at a fresh
 * temp directory and restores the previous value afterwards, so userSecretPath resolves inside the
 * test directory.
 */
#include "platform/user_secret.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/files.h"

namespace murkle::platform {
namespace {

namespace fs = std::filesystem;

class UserSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murkle-secret-XXXXXX";
    root = ::mkdtemp(tmpl);
    // saved stays empty when the variable was unset, so TearDown unsets it instead of setting it
    // to an empty string.
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved = v;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so
    // the result compares directly with 0600 or 0700.
    return st.st_mode & 07777;
  }
  std::string root;
  std::optional<std::string> saved;
};

TEST_F(UserSecret, RacingCreatorsAgreeOnOneSecret) {
  const std::string path = root + "/murkle/user-protect.key";
  EXPECT_EQ(userSecretPath(), path);

  constexpr int kThreads = 8;
  std::vector<Bytes> seen(kThreads);
  std::vector<std::thread> threads;
  // Eight threads race to load or create the secret; each writes only its own slot, so no lock is
  // needed.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { seen[i] = loadOrCreateUserSecret(); });
  for (auto& t : threads) t.join();

  ASSERT_EQ(seen[0].size(), kUserSecretSize);
  for (const Bytes& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(toBytes(readFile(path)), seen[0]);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(root + "/murkle"), 0700u);
  // Exactly one entry in the directory means the racers left no extra or temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/murkle"), fs::directory_iterator()), 1);
  EXPECT_EQ(loadUserSecret(), seen[0]);
}

TEST_F(UserSecret, MissingIsNotCreatedByLoadAndCorruptIsNeverReplaced) {
  try {
    loadUserSecret();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(Sentinel::NotExist)) << e.what();
  }
  EXPECT_FALSE(pathExists(userSecretPath()));

  makeDirs(root + "/murkle", 0700);
  // 40 bytes instead of the expected 32, written with the same directory and file modes the loader
  // uses.
  writeFileInPlace(userSecretPath(), std::string(40, 'x'), 0600);
  // Both loaders must reject the file with the same length message.
  for (auto load : {&loadUserSecret, &loadOrCreateUserSecret}) {
    try {
      load();
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "user secret " + userSecretPath() + " has wrong length: got 40 want 32");
    }
  }
  // The damaged file is left byte for byte as it was.
  EXPECT_EQ(readFile(userSecretPath()), std::string(40, 'x'));
}

}  // namespace
}  // namespace murkle::platform
