/*
 * Runs `murkle-syncd list` in a scratch home with state.json absent, hand-written or cut short,
 * and checks exact output, exit status and the config directory left behind.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/run_binary.h"

namespace murkle::e2e {
namespace {

class ListCommand : public ::testing::Test {
 protected:
  RunResult list(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"list"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.env = home.env();
    options.timeout = std::chrono::seconds(30);
    return runBinary(binaryFromEnv("MURKLE_SYNCD"), args, options);
  }

  void writeState(const std::string& text) {
    std::filesystem::create_directories(home.configDir());
    std::ofstream(home.configDir() + "/state.json") << text;
  }

  ScratchHome home;
};

TEST_F(ListCommand, FreshHomeTracksNothingAndLeavesEmptyConfigDir) {
  RunResult r = list({"ignored", "--words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no files tracked yet)\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(std::filesystem::is_directory(home.configDir()));
  EXPECT_TRUE(std::filesystem::is_empty(home.configDir()));
  // On a fresh home, list creates the config directory owner-only (0700) but writes no file into
  // it.
  struct stat st{};
  ::stat(home.configDir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ListCommand, PrintsOneAlignedLinePerTrackedFile) {
  const std::string longPath = "Photos/2024/Summer holiday in the mountains/IMG_0001.jpg";
  writeState(R"({"version": 1, "files": {
    "notes.txt": {"file_id": "11111111-1111-4111-8111-111111111111", "size_bytes": 12},
    "caf\u00e9.txt": {"file_id": "22222222-2222-4222-8222-222222222222", "size_bytes": 0},
    ")" + longPath + R"(": {"file_id": "33333333-3333-4333-8333-333333333333", "size_bytes": 1234567890123}
  }})");
  RunResult r = list();
  EXPECT_EQ(r.status, 0) << r.err;
  // Rows sort by byte order, so uppercase "Photos/" comes first; names pad to 40 columns, then two
  // spaces and the size right-aligned in 10, and the longer path and 13-digit size just overflow.
  EXPECT_EQ(r.out,
            longPath + "  1234567890123 bytes  file_id=33333333-3333-4333-8333-333333333333\n"
            "caf\xC3\xA9.txt" + std::string(32, ' ') +
                "           0 bytes  file_id=22222222-2222-4222-8222-222222222222\n"
            "notes.txt" + std::string(31, ' ') + "          12 bytes  file_id=11111111-1111-4111-8111-111111111111\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ListCommand, CorruptStateFailsWithParseError) {
  // The JSON stops mid-object, so parsing must fail.
  writeState("{\"files\": {");
  RunResult r = list();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: parse state: ", 0), 0u) << r.err;
  // The error stays on one line: its only newline is the last character.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

}  // namespace
}  // namespace murkle::e2e
