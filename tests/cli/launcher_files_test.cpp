/*
 * Checks the launcher text that starts the sync daemon at login: the desktop autostart entry from
 * autostartEntryText with its desktopExecArg quoting, the systemd user unit from systemdUnitText,
 * and where installBinPath puts the binary. The string checks run anywhere. The end-to-end checks
 * give the written file to gio launch or systemd-analyze verify and skip when that tool is not on
 * PATH.
 */
#include "cli/launcher_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "cli/service.h"
#include "platform/spawn.h"

namespace murkle::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scratch directory made from mkdtemp's XXXXXX template and removed with all its contents on
// destruction, so each test leaves nothing in the temp directory.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "murkle-launcher-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl's own buffer, which is why a mutable string's data() is
    // passed.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

platform::RunOptions limit(std::chrono::milliseconds t) {
  platform::RunOptions o;
  o.timeout = t;
  return o;
}

// The program name reaches the shell as $0, so it is never parsed as shell text; an exception from
// starting sh counts as not found.
bool onPath(const std::string& program) {
  try {
    return platform::runCapture({"sh", "-c", "command -v \"$0\"", program}).success();
  } catch (const std::exception&) {
    return false;
  }
}

// A program that writes its arguments, one per line, next to itself.
std::string recorder(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path prog = dir / "rec";
  // "$0" and then each argument go one per line into argv.txt in the script's own directory, so
  // the test can find the output whatever the path is.
  std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/argv.txt\"\n";
  fs::permissions(prog, fs::perms::owner_all);
  return prog.string();
}

TEST(LauncherFiles, DesktopExecReachesAnOddProgramPathUnchanged) {
  if (!onPath("gio")) GTEST_SKIP() << "gio is not installed";
  TempDir dir;
  // Every character the Exec quoting and the string escapes treat specially; the
  // program also records the environment the entry gives it.
  fs::path progDir = dir.path / "we \"ird $HOME `x` \\back\\ 'q'";
  fs::create_directories(progDir);
  std::string prog = (progDir / "rec").string();
  // Besides $0 and the arguments, the script prints XDG_CONFIG_HOME and the variable named by
  // kDaemonLogEnv, so the expected file is program, daemon, config, log.
  std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" \"$XDG_CONFIG_HOME\" \"$" << kDaemonLogEnv
                      << "\" > \"$(dirname \"$0\")/argv.txt\"\n";
  fs::permissions(prog, fs::perms::owner_all);
  std::string config = (dir.path / "c \"q\" $x \\ 5").string();
  std::string log = (dir.path / "logs `x`" / "daemon.log").string();
  std::string entry = (dir.path / "murkle-syncd.desktop").string();
  writeFileInPlace(entry, autostartEntryText(prog, log, {{"XDG_CONFIG_HOME", config}}), 0644);

  auto r = platform::runCapture({"gio", "launch", entry}, limit(20s));
  ASSERT_TRUE(r.success()) << r.out << r.err;
  fs::path argv = progDir / "argv.txt";
  // gio may return before the program has written its file, so this polls up to 200 times at 20 ms
  // (about 4 s) before comparing.
  for (int i = 0; i < 200 && !fs::exists(argv); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(argv.string()), prog + "\ndaemon\n" + config + "\n" + log + "\n");
}

TEST(LauncherFiles, AutostartRunsAProgramPathWithAnEqualsSignDirectly) {
  // env(1) would take such a path for one more variable.
  std::string text = autostartEntryText("/opt/a=b/murkle-syncd", "/log", {{"XDG_CONFIG_HOME", "/c"}});
  // The quoted program is run directly with the single argument daemon, with no env prefix.
  EXPECT_NE(text.find("\nExec=\"/opt/a=b/murkle-syncd\" daemon\n"), std::string::npos) << text;
}

TEST(LauncherFiles, DesktopExecEscapes) {
  EXPECT_EQ(desktopExecArg("/home/a b/bin"), "\"/home/a b/bin\"");
  // Quoting escapes, then the string escape doubles every backslash.
  EXPECT_EQ(desktopExecArg("/x\"$`\\y"), "\"/x\\\\\"\\\\$\\\\`\\\\\\\\y\"");
  // A percent sign is doubled, because desktop Exec lines treat % as the start of a field code.
  EXPECT_EQ(desktopExecArg("/100%/z"), "\"/100%%/z\"");
  // A newline becomes the two-character string escape rather than a raw line break.
  EXPECT_EQ(desktopExecArg("/a\nb"), "\"/a\\nb\"");
}

TEST(LauncherFiles, SystemdAcceptsTheUnitForAnOddPath) {
  TempDir dir;
  std::string prog = recorder(dir.path / "sp ace $dollar 100%");
  std::string log = (dir.path / "logs 100%" / "daemon.log").string();
  auto unit = systemdUnitText(prog, log, {{"XDG_CONFIG_HOME", (dir.path / "c \"q\" \\ 5%").string()}});
  ASSERT_TRUE(unit.has_value());
  // systemd treats % as a specifier, so the % in the directory doubles in ExecStart and in the
  // append: log path, while spaces and $ stay as they are inside the quotes.
  EXPECT_NE(unit->find("ExecStart=\"" + (dir.path / "sp ace $dollar 100%%").string() + "/rec\" daemon\n"),
            std::string::npos);
  EXPECT_NE(unit->find("StandardOutput=append:" + (dir.path / "logs 100%%").string() + "/daemon.log\n"),
            std::string::npos);
  EXPECT_NE(unit->find("StandardError=append:"), std::string::npos);
  // The whole NAME=value pair is quoted, with the inner quotes and the backslash escaped and %
  // doubled.
  EXPECT_NE(unit->find("Environment=\"XDG_CONFIG_HOME=" + dir.path.string() + "/c \\\"q\\\" \\\\ 5%%\"\n"),
            std::string::npos);
  EXPECT_NE(unit->find("WantedBy=default.target\n"), std::string::npos);

  // The unit text above is checked even without systemd-analyze; only the verify step depends on
  // it.
  if (!onPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string file = (dir.path / kUnitName).string();
  writeFileInPlace(file, *unit, 0644);
  // verify fails on a setting it cannot parse and on a program it cannot find.
  auto r = platform::runCapture({"systemd-analyze", "verify", file}, limit(60s));
  EXPECT_TRUE(r.success()) << r.out << r.err;
}

TEST(LauncherFiles, NoUnitForPathsSystemdRefuses) {
  // A double quote, backslash or single quote in the program path, or a newline in the log path,
  // each give nullopt instead of a unit.
  EXPECT_FALSE(systemdUnitText("/a\"b/murkle-syncd", "/log", {}).has_value());
  EXPECT_FALSE(systemdUnitText("/a\\b/murkle-syncd", "/log", {}).has_value());
  EXPECT_FALSE(systemdUnitText("/a'b/murkle-syncd", "/log", {}).has_value());
  EXPECT_FALSE(systemdUnitText("/bin/murkle-syncd", "/lo\ng", {}).has_value());
}

TEST(InstallBinPath, UsrLocalBinIsUsedInPlaceOnLinuxOnly) {
  const std::string perUser = "/home/u/.local/bin/murkle-syncd";
  struct Case {
    std::string platform, source, want;
  } cases[] = {
      {"linux", "/usr/local/bin/murkle-syncd", "/usr/local/bin/murkle-syncd"},
      {"linux", "/usr/local/bin/../bin/murkle-syncd", "/usr/local/bin/murkle-syncd"},
      {"linux", "/usr/local/bin/sub/murkle-syncd", perUser},
      {"linux", "/usr/bin/murkle-syncd", perUser},
      {"linux", "/opt/murkle/murkle-syncd", perUser},
      {"darwin", "/usr/local/bin/murkle-syncd", perUser},
  };
  // The source path is kept only on linux and only for a file directly in /usr/local/bin after ..
  // is collapsed; a subdirectory, any other directory, or darwin gets the per-user path.
  for (const auto& c : cases) EXPECT_EQ(installBinPath(c.platform, c.source, perUser), c.want) << c.source;
}

}  // namespace
}  // namespace murkle::cli
