/*
 * Builds the `status` and `enrolled` reports and prints them as text or JSON. cmdStatus loads
 * config, state, folders, runtime.json and the pause flag, and buildStatusReport combines them
 * with the launcher check and the current time; the runtime and pause reads only warn on failure,
 * so a report is still produced. State is chosen by priority: paused, then error, syncing,
 * up_to_date, idle. cmdEnrolled does not stop when the config, directory or host name fails to
 * load, falling back to the default server URL and the host name.
 */
#include "cli/status.h"

#include <algorithm>

#include "base/flags.h"
#include "cli/service.h"
#include "config/paths.h"
#include "platform/dirs.h"
#include "sync/folders.h"

namespace murkle::cli {

namespace {

// A failure with this many attempts or more counts as given up, which makes the state "error".
constexpr int64_t kGiveUpAttempts = 3;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

void putTime(Json& j, const char* key, const std::optional<Time>& t) {
  // Absent times are left out of the JSON.
  if (t) j[key] = t->rfc3339Nano();
}

// How long a "syncing" phase is believed without a fresh heartbeat.
int64_t staleSyncingNanos(int64_t pollSeconds) {
  // Example: poll 0 becomes 10, giving max(30, 30) = 30 s; poll 20 gives 60 s; poll 5 gives 15,
  // raised to 30 s.
  int64_t poll = pollSeconds < 1 ? 10 : pollSeconds;
  return std::max<int64_t>(3 * poll, 30) * kNanosPerSecond;
}

void printJson(const Json& j, Io& io) { io.out << dumpIndented(j) << "\n"; }

}  // namespace

Json toJson(const StatusReport& r) {
  Json j = Json::object();
  j["schema"] = r.Schema;
  j["server_url"] = r.ServerURL;
  j["email"] = r.Email;
  j["device_name"] = r.DeviceName;
  j["device_id"] = r.DeviceID;
  j["user_id"] = r.UserID;
  j["mode"] = r.Mode;
  // An empty folder list is written as null, not as [].
  if (r.Folders.empty()) {
    j["folders"] = nullptr;
  } else {
    Json folders = Json::array();
    for (const auto& f : r.Folders) {
      Json fj = Json::object();
      fj["local_path"] = f.LocalPath;
      fj["prefix"] = f.Prefix;
      fj["primary"] = f.Primary;
      folders.push_back(std::move(fj));
    }
    j["folders"] = std::move(folders);
  }
  j["poll_seconds"] = r.PollSeconds;
  j["tracked_files"] = r.TrackedFiles;
  putTime(j, "last_sync", r.LastSync);
  j["paused"] = r.Paused;
  j["phase"] = r.Phase;
  putTime(j, "heartbeat", r.Heartbeat);
  j["failed_files"] = r.FailedFiles;
  j["gave_up_files"] = r.GaveUpFiles;
  // last_error is omitted when empty; the other strings are always written.
  json::putNonEmpty(j, "last_error", r.LastError);
  putTime(j, "last_error_at", r.LastErrorAt);
  j["service_installed"] = r.ServiceInstalled;
  j["state"] = r.State;
  return j;
}

Json toJson(const EnrolledReport& r) {
  Json j = Json::object();
  j["enrolled"] = r.Enrolled;
  j["server_url"] = r.ServerURL;
  j["device_name"] = r.DeviceName;
  json::putNonEmpty(j, "email", r.Email);
  json::putNonEmpty(j, "device_id", r.DeviceID);
  json::putNonEmpty(j, "config_dir", r.ConfigDir);
  return j;
}

StatusReport buildStatusReport(const config::Config& cfg, const config::State& state,
                               const std::vector<config::SyncFolder>& folders,
                               const std::optional<RuntimeStatus>& runtime, bool paused,
                               bool serviceInstalled, const Time& now) {
  StatusReport r;
  r.Phase = "idle";
  r.ServerURL = cfg.ServerURL;
  r.Email = cfg.Email;
  r.DeviceName = cfg.DeviceName;
  r.DeviceID = cfg.DeviceID.str();
  r.UserID = cfg.UserID.str();
  // An empty mode is reported as "coordinated".
  r.Mode = cfg.Mode.empty() ? "coordinated" : cfg.Mode;
  for (const auto& f : folders) r.Folders.push_back({f.LocalPath, f.Prefix, f.Primary});
  r.PollSeconds = cfg.PollSeconds;
  r.TrackedFiles = static_cast<int64_t>(state.fileCount());
  // A zero checkpoint leaves LastSync empty, shown as "never".
  if (!state.LastCheckpoint.isZero()) r.LastSync = state.LastCheckpoint;
  r.Paused = paused;
  // Every snapshot entry counts as failed, even with no failure record; only a record with at
  // least kGiveUpAttempts counts as given up.
  for (const auto& [id, failure] : state.failureSnapshot()) {
    ++r.FailedFiles;
    if (failure && failure->Attempts >= kGiveUpAttempts) ++r.GaveUpFiles;
  }
  if (runtime) {
    // The phase is taken as the file states it; only a stale "syncing" is corrected below.
    r.Phase = runtime->Phase;
    if (!runtime->UpdatedAt.isZero()) r.Heartbeat = runtime->UpdatedAt;
    if (!runtime->LastError.empty()) {
      r.LastError = runtime->LastError;
      if (!runtime->LastErrorAt.isZero()) r.LastErrorAt = runtime->LastErrorAt;
    }
    // A daemon that died mid-pass leaves "syncing" behind; believe it only while the
    // heartbeat is fresh.
    if (r.Phase == "syncing" && !runtime->UpdatedAt.isZero() &&
        now.sinceNanos(runtime->UpdatedAt) > staleSyncingNanos(cfg.PollSeconds)) {
      // Example: poll 10 gives a 30 s limit, so a heartbeat 45 s old turns "syncing" into "idle".
      // A zero heartbeat keeps "syncing".
      r.Phase = "idle";
    }
  }
  r.ServiceInstalled = serviceInstalled;
  // Pause outranks errors, and errors outrank a running pass.
  if (r.Paused) {
    r.State = "paused";
  } else if (!r.LastError.empty() || r.GaveUpFiles > 0) {
    r.State = "error";
  } else if (r.Phase == "syncing") {
    r.State = "syncing";
  } else if (r.LastSync) {
    r.State = "up_to_date";
  } else {
    r.State = "idle";
  }
  return r;
}

void printStatusText(const StatusReport& r, std::ostream& out) {
  out << "Server:        " << r.ServerURL << "\n";
  out << "Email:         " << r.Email << "\n";
  out << "Device:        " << r.DeviceName << " (" << r.DeviceID << ")\n";
  out << "User ID:       " << r.UserID << "\n";
  out << "Sync mode:     " << r.Mode << "\n";
  std::vector<config::SyncFolder> folders;
  // Folders are turned back into SyncFolder to reuse sync::printFolders.
  for (const auto& f : r.Folders) folders.push_back({f.LocalPath, f.Prefix, f.Primary});
  sync::printFolders(out, folders);
  out << "Poll interval: " << r.PollSeconds << "s\n";
  out << "Tracked files: " << r.TrackedFiles << "\n";
  // Text shows rfc3339; the JSON uses the nanosecond form.
  out << "Last sync:     " << (r.LastSync ? r.LastSync->rfc3339() : "never") << "\n";
  out << "State:         " << r.State << "\n";
  if (r.Paused) out << "Paused:        yes (resume with `murkle-syncd resume`)\n";
  if (r.GaveUpFiles > 0) {
    out << "Skipped files: " << r.GaveUpFiles << " (permanently skipped after repeated apply failures)\n";
  }
  if (!r.LastError.empty()) out << "Last error:    " << r.LastError << "\n";
}

EnrolledReport deriveEnrolled(const std::optional<config::Config>& cfg, const std::string& hostName,
                              const std::string& configDir) {
  EnrolledReport r;
  r.ServerURL = config::kDefaultServerURL;
  r.DeviceName = hostName;
  r.ConfigDir = configDir;
  // Enrolled only with a loaded config and a non-nil device id; an empty server URL or device name
  // in the config keeps the defaults.
  if (cfg && !cfg->DeviceID.isNil()) {
    r.Enrolled = true;
    if (!cfg->ServerURL.empty()) r.ServerURL = cfg->ServerURL;
    if (!cfg->DeviceName.empty()) r.DeviceName = cfg->DeviceName;
    r.Email = cfg->Email;
    r.DeviceID = cfg->DeviceID.str();
  }
  return r;
}

void cmdStatus(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("status", ErrorMode::ContinueOnError, io.err);
  bool& asJson = fs.boolFlag("json", false, "print a machine-readable JSON report (used by the menu-bar tray)");
  fs.parse(args);

  // Failures here propagate, unlike the runtime and pause reads below.
  config::Config cfg = config::loadConfig();
  config::State state = config::loadState();
  auto folders = sync::resolveFolders(cfg);

  std::optional<RuntimeStatus> runtime;
  try {
    runtime = loadRuntime();
  } catch (const std::exception& e) {
    io.err << "warn: read runtime status: " << e.what() << "\n";
  }
  bool paused = false;
  try {
    paused = isPaused();
  } catch (const std::exception& e) {
    io.err << "warn: read pause state: " << e.what() << "\n";
  }

  // serviceInstalled reports false on its own failures.
  StatusReport report = buildStatusReport(cfg, state, folders, runtime, paused, serviceInstalled(), Time::now());
  if (asJson) {
    printJson(toJson(report), io);
  } else {
    printStatusText(report, io.out);
  }
}

void cmdEnrolled(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("enrolled", ErrorMode::ContinueOnError, io.err);
  // The value is unused; the flag exists so `--json` parses.
  fs.boolFlag("json", true, "print a machine-readable JSON report (always on)");
  fs.parse(args);

  std::optional<config::Config> cfg;
  try {
    // Any load error leaves cfg empty, so the report says not enrolled.
    cfg = config::loadConfig();
  } catch (const std::exception&) {
  }
  std::string dir, host;
  try {
    dir = config::configDir();
  } catch (const std::exception&) {
  }
  try {
    host = platform::hostName();
  } catch (const std::exception&) {
  }
  printJson(toJson(deriveEnrolled(cfg, host, dir)), io);
}

}  // namespace murkle::cli
