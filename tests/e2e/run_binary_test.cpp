/*
 * Checks runBinary against standard system tools: large input piped in while output is drained,
 * argv passed without shell expansion, both streams captured, environment overrides and working
 * directory, input that is never read or absent, the timeout kill and a missing program. Each test
 * runs on its own and uses only programs under /bin and /usr/bin.
 */
#include "e2e/run_binary.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace murkle::e2e {
namespace {

using namespace std::chrono_literals;

TEST(RunBinary, FeedsLargeInputWhileDrainingOutput) {
  // Far beyond a pipe's buffer in both directions: writing all input before reading
  // any output would deadlock.
  std::string input(4 << 20, 'x');
  // Every 4096th byte, starting at index 0, becomes a newline in the 4 MiB input (4 << 20 =
  // 4194304 bytes); the output must match it byte for byte.
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  RunOptions options;
  options.stdinData = input;
  RunResult r = runBinary("/bin/cat", {}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err, "");
}

TEST(RunBinary, PassesArgumentsVerbatimAndCapturesBothStreams) {
  // Each argument reaches echo as given: "a  b" keeps both spaces, $HOME and * are not expanded,
  // the quotes stay, and the empty last argument leaves a trailing space before the newline.
  RunResult echo = runBinary("/bin/echo", {"a  b", "$HOME", "'q'", "*", ""});
  EXPECT_EQ(echo.status, 0);
  EXPECT_EQ(echo.out, "a  b $HOME 'q' * \n");

  RunResult ls = runBinary("/bin/ls", {"-d", "/", "/nonexistent-murkle"});
  // ls exits 2 when an operand is missing yet still prints the one it found, so both streams carry
  // output.
  EXPECT_EQ(ls.status, 2);
  EXPECT_EQ(ls.out, "/\n");
  EXPECT_NE(ls.err.find("/nonexistent-murkle"), std::string::npos) << ls.err;
}

TEST(RunBinary, AppliesEnvironmentOverridesAndWorkingDirectory) {
  ::setenv("MURKLE_RUN_BINARY_DROP", "1", 1);
  RunOptions options;
  options.env = {{"MURKLE_RUN_BINARY_SET", "a b"}, {"MURKLE_RUN_BINARY_DROP", std::nullopt}};
  options.cwd = "/usr";
  RunResult env = runBinary("/usr/bin/env", {}, options);
  EXPECT_NE(env.out.find("\nMURKLE_RUN_BINARY_SET=a b\n"), std::string::npos);
  EXPECT_EQ(env.out.find("MURKLE_RUN_BINARY_DROP"), std::string::npos);
  EXPECT_EQ(runBinary("/bin/pwd", {}, options).out, "/usr\n");
  ::unsetenv("MURKLE_RUN_BINARY_DROP");
}

TEST(RunBinary, AChildThatNeverReadsItsInputDoesNotHurtTheCaller) {
  RunOptions options;
  options.stdinData = std::string(1 << 20, 'x');
  // true exits without reading any of the 1 MiB; the loop must stop writing once the pipe closes
  // instead of the test dying of SIGPIPE.
  RunResult r = runBinary("/bin/true", {}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunBinary, WithoutInputTheChildReadsEndOfFile) {
  RunResult r = runBinary("/bin/cat", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunBinary, KillsAChildThatOutlivesTheTimeout) {
  RunOptions options;
  options.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  RunResult r = runBinary("/bin/sleep", {"30"}, options);
  EXPECT_TRUE(r.timedOut);
  // SIGKILL is 9, so status is 137; the elapsed-time bound shows the 30-second sleep was cut
  // short.
  EXPECT_EQ(r.termSignal, 9);
  EXPECT_EQ(r.status, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunBinary, FailsClearlyWhenTheProgramIsMissing) {
  EXPECT_THROW(runBinary("/nonexistent/murkle-none", {}), std::runtime_error);
}

}  // namespace
}  // namespace murkle::e2e
