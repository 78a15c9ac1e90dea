#include "account/enrollment_files.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/error.h"
#include "base/files.h"
#include "config/temp_home.h"

namespace murkle::account {
namespace {

class EnrollmentFiles : public config::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) savedData_ = old;
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  }
  void TearDown() override {
    savedData_ ? ::setenv("XDG_DATA_HOME", savedData_->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    TempHomeTest::TearDown();
  }

  static NewEnrollment enrollment(uint8_t fill, const std::string& deviceName) {
    NewEnrollment e;
    e.deviceKey = Bytes(64, fill);
    e.masterKey = Bytes(32, fill);
    e.config.ServerURL = "http://127.0.0.1:9";
    e.config.DeviceName = deviceName;
    return e;
  }

  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* f : {"config.json", "device.key", "master.key", "state.json"}) out[f] = readFile(file(f));
    return out;
  }

  std::optional<std::string> savedData_;
};

// A write that fails halfway through the set (here the configuration, after both new
// keys are in place) puts every file back as it was: never new keys with an old
// configuration, which would lose the account's master key.
TEST_F(EnrollmentFiles, AFailedWriteRestoresTheWholeSet) {
  saveEnrollment(enrollment(1, "first"));
  const auto before = files();

  // The new configuration is larger than any file may grow now (a full disk, in effect).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    saveEnrollment(enrollment(2, std::string(8192, 'n')));
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(error.rfind("write config: ", 0), 0u) << error;
  EXPECT_NE(error.find("file too large"), std::string::npos) << error;
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace murkle::account
