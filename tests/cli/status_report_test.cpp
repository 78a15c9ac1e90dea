/*
 * Checks buildStatusReport, which combines config, saved sync state, folder list, optional runtime
 * heartbeat, pause flag and service-installed flag into a report with a Phase and a State word,
 * and the JSON that toJson writes from it. Also checks deriveEnrolled, which reports enrollment
 * from an optional config. Every age is measured from the fixed kNow passed in, so the staleness
 * edges are exact.
 */
#include "cli/status.h"

#include <gtest/gtest.h>

namespace murkle::cli {
namespace {

const Time kNow = Time::parse("2026-12-14T14:05:00Z");

config::Config baseConfig(int64_t poll = 10) {
  config::Config c;
  c.ServerURL = "https://sync.example";
  c.DeviceID = Uuid::parse("6f1c1f9e-3f0b-4c39-9a53-2f0e8f3c1a11");
  c.PollSeconds = poll;
  return c;
}

// UpdatedAt lies ageSeconds before kNow; LastErrorAt is set to the same instant only when error
// text is given.
RuntimeStatus runtimeAt(const std::string& phase, int64_t ageSeconds, const std::string& lastError = "") {
  RuntimeStatus r;
  r.Phase = phase;
  r.PID = 4242;
  r.UpdatedAt = kNow.addSeconds(-ageSeconds);
  r.LastError = lastError;
  if (!lastError.empty()) r.LastErrorAt = kNow.addSeconds(-ageSeconds);
  return r;
}

// Rules in the table: paused outranks error, and error outranks syncing. A file that failed three
// times counts as given up and makes the state error. A syncing phase is believed only within
// three poll intervals, and a poll of zero or less counts as 10. For example, at poll 10 an age of
// 31 s passes the 30 s window, so phase becomes idle and state is up_to_date or idle depending on
// the checkpoint.
TEST(StatusReport, StateWordAndStaleSyncingRule) {
  struct Case {
    const char* name;
    int64_t poll;
    std::optional<RuntimeStatus> runtime;
    bool paused;
    bool checkpoint;
    int64_t attempts;  // of one failed file; 0 for none
    const char* phase;
    const char* state;
  } cases[] = {
      {"paused outranks an error", 10, runtimeAt("idle", 1, "boom"), true, true, 0, "idle", "paused"},
      {"error", 10, runtimeAt("idle", 1, "boom"), false, true, 0, "idle", "error"},
      {"error outranks syncing", 10, runtimeAt("syncing", 1, "boom"), false, false, 0, "syncing", "error"},
      {"given-up file is an error", 10, std::nullopt, false, true, 3, "idle", "error"},
      {"two attempts are not given up", 10, std::nullopt, false, true, 2, "idle", "up_to_date"},
      {"no runtime, checkpoint", 10, std::nullopt, false, true, 0, "idle", "up_to_date"},
      {"no runtime, no checkpoint", 10, std::nullopt, false, false, 0, "idle", "idle"},
      {"fresh syncing", 10, runtimeAt("syncing", 29), false, true, 0, "syncing", "syncing"},
      {"stale syncing, checkpoint", 10, runtimeAt("syncing", 31), false, true, 0, "idle", "up_to_date"},
      {"stale syncing, no checkpoint", 10, runtimeAt("syncing", 31), false, false, 0, "idle", "idle"},
      {"poll 20 believes 60s", 20, runtimeAt("syncing", 59), false, false, 0, "syncing", "syncing"},
      {"poll 20 stale after 60s", 20, runtimeAt("syncing", 61), false, false, 0, "idle", "idle"},
      {"poll 0 counts as 10", 0, runtimeAt("syncing", 31), false, false, 0, "idle", "idle"},
      {"negative poll counts as 10", -5, runtimeAt("syncing", 29), false, false, 0, "syncing", "syncing"},
      {"empty phase is kept", 10, runtimeAt("", 1), false, false, 0, "", "idle"},
  };
  for (const auto& c : cases) {
    config::State state;
    if (c.checkpoint) state.LastCheckpoint = kNow.addSeconds(-100);
    Uuid file = Uuid::parse("11111111-1111-4111-8111-111111111111");
    // All failures go to one file, so attempts is that file's failure count and FailedFiles is 1
    // whenever it is non-zero.
    for (int64_t i = 0; i < c.attempts; ++i) state.recordFailure(file, kNow, "bad");
    auto r = buildStatusReport(baseConfig(c.poll), state, {{"/m", "", true}}, c.runtime, c.paused, false, kNow);
    EXPECT_EQ(r.Phase, c.phase) << c.name;
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.FailedFiles, c.attempts > 0 ? 1 : 0) << c.name;
  }
}

TEST(StatusReport, JsonFieldsInOrderWithOmissions) {
  config::Config cfg = baseConfig();
  config::State state;
  // With no runtime and no folders, folders is null and the optional time and error keys are left
  // out.
  auto bare = buildStatusReport(cfg, state, {}, std::nullopt, false, true, kNow);
  EXPECT_EQ(dumpIndented(toJson(bare)),
            R"({
  "schema": 1,
  "server_url": "https://sync.example",
  "email": "",
  "device_name": "",
  "device_id": "6f1c1f9e-3f0b-4c39-9a53-2f0e8f3c1a11",
  "user_id": "00000000-0000-0000-0000-000000000000",
  "mode": "coordinated",
  "folders": null,
  "poll_seconds": 10,
  "tracked_files": 0,
  "paused": false,
  "phase": "idle",
  "failed_files": 0,
  "gave_up_files": 0,
  "service_installed": true,
  "state": "idle"
})");

  // last_sync echoes the stored offset and fractional second instead of converting to UTC.
  state.LastCheckpoint = Time::parse("2026-12-14T13:00:00.5+01:00");
  RuntimeStatus rt = runtimeAt("idle", 2, "pull: boom");
  rt.LastErrorAt = Time();  // an error without a time leaves the time out
  auto full = buildStatusReport(cfg, state, {{"/m", "", true}, {"/d", "Docs", false}}, rt, false, false, kNow);
  Json j = toJson(full);
  EXPECT_EQ(j["last_sync"], "2026-12-14T13:00:00.5+01:00");
  // heartbeat is the runtime's UpdatedAt, 2 s before kNow.
  EXPECT_EQ(j["heartbeat"], "2026-12-14T14:04:58Z");
  EXPECT_EQ(j["last_error"], "pull: boom");
  EXPECT_FALSE(j.contains("last_error_at"));
  // Folders keep the order they were given, and each writes all three keys, including primary
  // false.
  EXPECT_EQ(dumpCompact(j["folders"]),
            R"([{"local_path":"/m","prefix":"","primary":true},{"local_path":"/d","prefix":"Docs","primary":false}])");
}

TEST(EnrolledReport, DerivedFromConfigOrDefaults) {
  // With no config, enrolled is false, the default server URL and the given host name are used,
  // and email and device_id are left out.
  auto none = deriveEnrolled(std::nullopt, "host-a", "/c/murkle-syncd");
  EXPECT_EQ(dumpIndented(toJson(none)), R"({
  "enrolled": false,
  "server_url": "http://localhost:8080",
  "device_name": "host-a",
  "config_dir": "/c/murkle-syncd"
})");

  config::Config nilDevice = baseConfig();
  nilDevice.DeviceID = Uuid();
  nilDevice.DeviceName = "named";
  // A nil device id means not enrolled even when DeviceName is set, and the host name is reported
  // instead of the configured name.
  EXPECT_FALSE(deriveEnrolled(nilDevice, "host-a", "").Enrolled);
  EXPECT_EQ(deriveEnrolled(nilDevice, "host-a", "").DeviceName, "host-a");

  config::Config cfg = baseConfig();
  cfg.Email = "a@example.com";
  // An enrolled config adds email and device_id; an empty config directory leaves config_dir out.
  auto yes = deriveEnrolled(cfg, "host-a", "");
  EXPECT_EQ(dumpIndented(toJson(yes)), R"({
  "enrolled": true,
  "server_url": "https://sync.example",
  "device_name": "host-a",
  "email": "a@example.com",
  "device_id": "6f1c1f9e-3f0b-4c39-9a53-2f0e8f3c1a11"
})");
}

}  // namespace
}  // namespace murkle::cli
