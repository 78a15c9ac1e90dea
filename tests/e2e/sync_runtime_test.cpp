// The one-shot `sync` command's runtime status, and `pause` / `resume`.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/fixture.h"

namespace murkle::e2e {
namespace {

namespace fs = std::filesystem;

using SyncRuntime = ServerSuite;

// A missing file yields an empty string rather than an error.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// runtime.json does not exist before the first sync, so the checks below see only what the sync
// pass wrote.
TEST_F(SyncRuntime, RuntimeStatusFollowsEachPass) {
  DevicePair p(server());
  std::string runtime = p.a.dev.configDir() + "/runtime.json";
  ASSERT_FALSE(fs::exists(runtime));
  p.a.write("x.txt", "x");
  p.a.syncOk();
  Json ok = parseJsonObject(readText(runtime));
  EXPECT_EQ(ok["phase"], "idle");
  EXPECT_GT(ok["pid"].get<int64_t>(), 0);
  // The zero time stands for "never". After a successful pass, both times are set.
  EXPECT_NE(ok["last_sync_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ok.contains("last_error"));
  EXPECT_EQ(ok["last_error_at"], "0001-01-01T00:00:00Z");

  // A failed pass keeps the last success and adds the error.
  p.a.editConfig([](Json& c) { c["server_url"] = "http://127.0.0.1:1"; });
  RunResult failed = p.a.sync();
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("error: pull: "), std::string::npos) << failed.err;
  Json bad = parseJsonObject(readText(runtime));
  EXPECT_EQ(bad["phase"], "idle");
  // A failed pass keeps the earlier successful sync time and records only the error.
  EXPECT_EQ(bad["last_sync_at"], ok["last_sync_at"]);
  EXPECT_NE(bad["last_error"].get<std::string>().find("pull: "), std::string::npos);
  EXPECT_NE(bad["last_error_at"], "0001-01-01T00:00:00Z");

  // An unreadable record heals at the next write.
  std::ofstream(runtime, std::ios::trunc) << "not json";
  p.a.sync();
  EXPECT_NO_THROW(parseJsonObject(readText(runtime)));
}

TEST(SyncCommand, PauseResumeAndUsage) {
  Device d;
  RunResult pause = d.run({"pause"});
  EXPECT_EQ(pause.status, 0);
  EXPECT_EQ(pause.out,
            "Sync paused. The background service keeps running but will skip passes until you resume.\n"
            "Resume with: murkle-syncd resume\n");
  std::string flag = d.configDir() + "/paused";
  std::string text = readText(flag);
  // The flag file holds a UTC timestamp to the second, followed by a newline.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)"))) << text;
  struct stat st;
  ASSERT_EQ(::stat(flag.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pausing while already paused, and resuming while not paused, both exit 0.
  EXPECT_EQ(d.run({"pause"}).status, 0);

  RunResult resume = d.run({"resume"});
  EXPECT_EQ(resume.status, 0);
  EXPECT_EQ(resume.out, "Sync resumed.\n");
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_EQ(d.run({"resume"}).status, 0);

  RunResult help = d.run({"sync", "-h"});
  EXPECT_EQ(help.status, 0);
  // Unlike `status -h`, `sync -h` exits 0 and prints its usage on stderr.
  EXPECT_EQ(help.err.rfind("usage: murkle-syncd sync [reset] [flags]\n", 0), 0u) << help.err;

  // With a flag ahead of it, "reset" is rejected as an unknown subcommand, giving exit 1 and the
  // usage text.
  RunResult extra = d.run({"sync", "--confirm-deletions", "reset"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_NE(extra.err.find("usage: murkle-syncd sync [reset] [flags]"), std::string::npos);
  EXPECT_NE(extra.err.find("error: sync: unknown subcommand \"reset\"\n"), std::string::npos) << extra.err;

  RunResult unenrolled = d.run({"sync"});
  EXPECT_EQ(unenrolled.status, 1);
  EXPECT_NE(unenrolled.err.find("error: read config (run `murkle-syncd init` first): "), std::string::npos)
      << unenrolled.err;
}

}  // namespace
}  // namespace murkle::e2e
