// The bridge: finding the daemon program, argument lists, running it (for real, with a
// stand-in program) and decoding its reports.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "e2e/run_binary.h"
#include "tray/bridge.h"
#include "tray/scripted.h"

namespace murkle::tray {
namespace {

using testing::ScriptedDaemon;
using Args = std::vector<std::string>;

// The script gets a /bin/sh line prepended and mode 0755, so it can be started directly as a
// program.
void writeProgram(const std::string& path, const std::string& script) {
  writeFileInPlace(path, "#!/bin/sh\n" + script, 0755);
}

// The argument order is server, email, device name, mode, one-time code, force. Email and name are
// trimmed, and blank server, mode and code values are left out. "--password-stdin" always comes
// second, and "--force" comes last.
TEST(BridgeArgs, InitArgs) {
  EXPECT_EQ(initArgs("", " ann@example.com ", " laptop ", "", "", false),
            (Args{"init", "--password-stdin", "--email", "ann@example.com", "--device-name", "laptop"}));
  EXPECT_EQ(initArgs(" http://h:8080 ", "a@b", "pc", "independent", " 123456 ", true),
            (Args{"init", "--password-stdin", "--server", "http://h:8080", "--email", "a@b", "--device-name", "pc",
                  "--mode", "independent", "--totp", "123456", "--force"}));
}

// The argument order is server, device name, email, sync root, force. There is no token parameter,
// so the token can only travel on standard input.
TEST(BridgeArgs, JoinKeepsTheTokenOffTheCommandLine) {
  EXPECT_EQ(joinArgs(" http://h ", " pc ", "", "", false),
            (Args{"join", "--server", "http://h", "--device-name", "pc"}));
  EXPECT_EQ(joinArgs("", "pc", "a@b", "/r", true),
            (Args{"join", "--device-name", "pc", "--email", "a@b", "--sync-root", "/r", "--force"}));
  EXPECT_EQ(joinStdin("http://h", " tok-1 "), "tok-1\n");
  // Without --server, join asks for the server first: an empty answer takes its default.
  EXPECT_EQ(joinStdin("  ", "tok\n-1"), "\ntok -1\n");
}

TEST(BridgeArgs, FoldersAddDefaultsTheBlankPrefix) {
  // A blank prefix becomes the last path component, ignoring a trailing slash: "/data/Photos/"
  // gives "Photos". Non-blank values pass through untouched, spaces included.
  EXPECT_EQ(foldersAddArgs("/data/Photos/", "   "),
            (Args{"folders", "add", "--local", "/data/Photos/", "--prefix", "Photos"}));
  EXPECT_EQ(foldersAddArgs(" /x ", " Pics "), (Args{"folders", "add", "--local", " /x ", "--prefix", " Pics "}));
}

TEST(BridgeLocate, InstallDirBeforePathThenPath) {
  e2e::ScratchHome tmp;
  std::string trayDir = tmp.path() + "/tray";
  std::string home = tmp.path() + "/home";
  std::string pathDir = tmp.path() + "/bin";
  // Only the PATH directory holds a program at first. The install locations are filled in step by
  // step below to show their precedence.
  for (const auto& d : {trayDir, home + "/.local/bin", pathDir}) makeDirs(d, 0755);
  writeProgram(pathDir + "/murkle-syncd", "exit 0\n");
  auto candidates = syncdCandidatePaths(trayDir, home);
  EXPECT_EQ(candidates, (Args{trayDir + "/murkle-syncd", home + "/.local/bin/murkle-syncd"}));
  // With both directories empty, there are no candidates, so only the search path is left.
  EXPECT_EQ(syncdCandidatePaths("", ""), Args{});

  // Nothing beside the tray or installed: the search path; relative entries are skipped.
  EXPECT_EQ(resolveSyncdWith(candidates, "relative:" + pathDir), pathDir + "/murkle-syncd");
  writeProgram(home + "/.local/bin/murkle-syncd", "exit 0\n");
  EXPECT_EQ(resolveSyncdWith(candidates, pathDir), home + "/.local/bin/murkle-syncd");
  writeProgram(trayDir + "/murkle-syncd", "exit 0\n");
  EXPECT_EQ(resolveSyncdWith(candidates, pathDir), trayDir + "/murkle-syncd");

  try {
    // Both "/nonexistent" and "." fail: "." is relative, so it is skipped like "relative" above.
    resolveSyncdWith({tmp.path() + "/missing"}, "/nonexistent:.");
    FAIL() << "found a program that is not there";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "murkle-syncd not found (looked beside tray, install dir, and PATH) — install it first");
  }
}

TEST(BridgeReports, DecodeLeniently) {
  // Unknown keys such as future_key are ignored, and a null folder list becomes empty. The
  // fractional second and the +02:00 offset survive a round trip.
  Status s = parseStatus(R"({"schema":1,"mode":"independent","folders":null,"tracked_files":3,
      "last_sync":"2024-05-01T12:00:00.5+02:00","paused":true,"last_error_at":"2024-05-01T12:00:00Z",
      "state":"paused","future_key":{"x":1}})");
  EXPECT_EQ(s.TrackedFiles, 3);
  EXPECT_TRUE(s.Paused);
  EXPECT_TRUE(s.Folders.empty());
  ASSERT_TRUE(s.LastSync);
  EXPECT_EQ(s.LastSync->rfc3339Nano(), "2024-05-01T12:00:00.5+02:00");
  EXPECT_FALSE(s.Heartbeat);

  // A missing prefix decodes as an empty string rather than an error.
  s = parseStatus(R"({"folders":[{"local_path":"/a","prefix":"A","primary":true},{"local_path":"/b"}]})");
  ASSERT_EQ(s.Folders.size(), 2u);
  EXPECT_EQ(s.Folders[1].LocalPath, "/b");
  EXPECT_EQ(s.Folders[1].Prefix, "");

  DevicesReport d = parseDevices(R"({"account":{"email":"a@b","plan":"free","storage_used_bytes":12},
      "devices":[{"id":"x","name":"pc","status":"pending","created_at":"2024-05-01T12:00:00Z","this_device":false}]})");
  EXPECT_EQ(d.Account.StorageUsedBytes, 12);
  ASSERT_EQ(d.Devices.size(), 1u);
  EXPECT_EQ(d.Devices[0].Status, "pending");
  EXPECT_FALSE(d.Devices[0].LastSeenAt);

  // Wrong types are rejected: a string where a count belongs, or an object where a list belongs.
  EXPECT_THROW(parseStatus(R"({"tracked_files":"many"})"), Error);
  EXPECT_THROW(parseStatus(R"({"folders":{}})"), Error);
  EXPECT_THROW(parseEnrolled("not json"), Error);
  // A missing token and an all-space token both fail with the same message.
  for (const char* blank : {R"({"expires_in":60})", R"({"token":"   ","expires_in":60})"}) {
    try {
      parseEnrollToken(blank);
      FAIL() << blank;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "enroll-token JSON had no token");
    }
  }
}

TEST(BridgeOperations, ReportsComeFromStandardOutputAlone) {
  ScriptedDaemon daemon;
  // The second string is the combined output that includes a warning line. Decoding reads only the
  // first string, the pure JSON on standard output, so the warning cannot break parsing.
  daemon.on("enrolled", {"{\"enrolled\":true,\"server_url\":\"http://h\"}\n",
                         "warn: read runtime status: bad\n{\"enrolled\":true,\"server_url\":\"http://h\"}\n", ""});
  // The error text is "syncd status: exit status 1: " followed by the output with its surrounding
  // newlines and spaces trimmed.
  daemon.onFailure("status", "\n  error: read config (run `murkle-syncd init` first): no such file  \n");
  // The devices reply is cut short, so decoding fails with a "parse devices JSON: " prefix.
  daemon.on("devices", {"{\"devices\": [", "{\"devices\": [", ""});
  daemon.onFailure("enroll-token", "");
  Syncd syncd = daemon.syncd();

  Enrolled e = syncd.enrolled();
  EXPECT_TRUE(e.enrolled);
  EXPECT_EQ(e.ServerURL, "http://h");
  try {
    syncd.statusJSON();
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(),
                 "syncd status: exit status 1: error: read config (run `murkle-syncd init` first): no such file");
  }
  try {
    syncd.devicesJSON();
    FAIL();
  } catch (const Error& err) {
    EXPECT_EQ(std::string(err.what()).rfind("parse devices JSON: ", 0), 0u) << err.what();
  }
  EXPECT_THROW(syncd.enrollToken(), Error);
  // enrolled is run with no flags, while statusJSON adds --json.
  EXPECT_EQ(daemon.calls()[0].args, (Args{"enrolled"}));
  EXPECT_EQ(daemon.calls()[1].args, (Args{"status", "--json"}));
}

// A stand-in daemon program: records its arguments and standard input, warns on
// standard error and prints a report.
TEST(BridgeProcess, PasswordOnlyOnStandardInputAndWarningsIgnored) {
  e2e::ScratchHome tmp;
  std::string program = tmp.path() + "/murkle-syncd";
  writeProgram(program,
               "dir=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
               "cat > \"$dir/stdin\"\n"
               "echo 'warn: read pause state: odd' >&2\n"
               "echo '{\"enrolled\": true}'\n"
               "echo 'error: boom' >&2\n"
               "exit 3\n");
  Syncd syncd(program);
  CommandOutput out = syncd.initEnroll("", "a@b", "  pass word  ", "pc", "", "", false);
  // A non-zero exit becomes "exit status N" in the error field.
  EXPECT_EQ(out.error, "exit status 3");
  // A blank server URL is asked for on the same input, before the password.
  EXPECT_EQ(readFile(tmp.path() + "/stdin"), "\n  pass word  \n");
  // The password must not appear among the recorded arguments.
  EXPECT_EQ(readFile(tmp.path() + "/args").find("pass word"), std::string::npos);
  // stdoutText holds standard output alone, while output also carries both standard error lines.
  EXPECT_EQ(out.stdoutText, "{\"enrolled\": true}\n");
  EXPECT_NE(out.output.find("warn: read pause state: odd"), std::string::npos);
  EXPECT_NE(out.output.find("error: boom"), std::string::npos);

  syncd.initEnroll("http://h:1", "a@b", "pw", " ", "", "", false);
  // The server is given here, but the device name " " is blank. An empty line is still sent before
  // the password.
  EXPECT_EQ(readFile(tmp.path() + "/stdin"), "\npw\n");  // blank device name likewise
  syncd.initEnroll("http://h:1", "a@b", "pw", "pc", "", "", false);
  // With every value present, only the password line is sent.
  EXPECT_EQ(readFile(tmp.path() + "/stdin"), "pw\n");

  // A program that never reads its input, and one that cannot start, are plain failures.
  writeProgram(program, "exit 0\n");
  // The 1 MiB input exceeds a Linux pipe's default 64 KiB buffer, so the program exits before
  // reading it. The run must still report success, because the exit status is 0.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(Syncd(program).run({"x"}, big).failed());
  // A program that cannot start fails, and its error carries the system's "no such file or
  // directory" text.
  CommandOutput missing = Syncd(tmp.path() + "/nothing").run({"status"});
  EXPECT_TRUE(missing.failed());
  EXPECT_NE(missing.error.find("no such file or directory"), std::string::npos) << missing.error;
}

}  // namespace
}  // namespace murkle::tray
