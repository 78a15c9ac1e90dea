// Every tray test runs with HOME and the XDG directories in a scratch folder, so no
// test can read or write the real user's files (logs folder, icon cache, configs).
// The programs under test default to the ones this build made.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/run_binary.h"

namespace {

class ScratchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("MURKLE_SYNCD", TRAY_TEST_SYNCD, 0);
    ::setenv("MURKLE_SERVER", TRAY_TEST_SERVER, 0);
    ::setenv("MURKLE_TRAY", TRAY_TEST_TRAY, 0);
    home_ = std::make_unique<murkle::e2e::ScratchHome>();
    for (const auto& [name, value] : home_->env()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<murkle::e2e::ScratchHome> home_;
};

const auto* const kScratch = ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);

}  // namespace
