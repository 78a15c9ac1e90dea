#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "cli/runtime.h"
#include "config/temp_home.h"

namespace murkle::cli {
namespace {

using PauseFlag = config::TempHomeTest;

// Anything named "paused" counts as paused, and resume must be able to clear it.
TEST_F(PauseFlag, AFileOrAnEmptyDirectoryIsClearedByResume) {
  makeDirs(dir, 0700);
  for (bool asDirectory : {false, true}) {
    SCOPED_TRACE(asDirectory ? "directory" : "file");
    asDirectory ? makeDirs(pausedPath(), 0700) : setPaused();
    EXPECT_TRUE(isPaused());
    clearPaused();
    EXPECT_FALSE(isPaused());
  }
  clearPaused();  // nothing to clear is success

  // A directory with something in it is not thrown away: the failure is reported.
  makeDirs(pausedPath() + "/keep", 0700);
  EXPECT_THROW(clearPaused(), Error);
  EXPECT_TRUE(std::filesystem::exists(pausedPath() + "/keep"));
}

}  // namespace
}  // namespace murkle::cli
