#pragma once
// `status` and `enrolled`: read-only reports on this device, as text for people and
// as JSON for the tray.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/runtime.h"
#include "config/config.h"
#include "config/state.h"

namespace murkle::cli {

struct StatusFolder {
  std::string LocalPath;
  std::string Prefix;
  bool Primary = false;
};

struct StatusReport {
  int64_t Schema = 1;
  std::string ServerURL;
  std::string Email;
  std::string DeviceName;
  std::string DeviceID;
  std::string UserID;
  std::string Mode;
  std::vector<StatusFolder> Folders;  // JSON null when empty
  int64_t PollSeconds = 0;
  int64_t TrackedFiles = 0;
  std::optional<Time> LastSync;
  bool Paused = false;
  std::string Phase;
  std::optional<Time> Heartbeat;
  int64_t FailedFiles = 0;
  int64_t GaveUpFiles = 0;
  std::string LastError;
  std::optional<Time> LastErrorAt;
  bool ServiceInstalled = false;
  std::string State;
};

struct EnrolledReport {
  bool Enrolled = false;
  std::string ServerURL;
  std::string DeviceName;
  std::string Email;     // left out when empty
  std::string DeviceID;  // left out when empty
  std::string ConfigDir; // left out when empty
};

Json toJson(const StatusReport& r);
Json toJson(const EnrolledReport& r);

// The report of the configuration, the local state, the resolved folders, the
// runtime status (if any), the pause flag and the launcher check at time `now`.
StatusReport buildStatusReport(const config::Config& cfg, const config::State& state,
                               const std::vector<config::SyncFolder>& folders,
                               const std::optional<RuntimeStatus>& runtime, bool paused,
                               bool serviceInstalled, const Time& now);

void printStatusText(const StatusReport& r, std::ostream& out);

// `cfg` is the configuration when it loaded without error.
EnrolledReport deriveEnrolled(const std::optional<config::Config>& cfg, const std::string& hostName,
                              const std::string& configDir);

void cmdStatus(const std::vector<std::string>& args, Io& io);
void cmdEnrolled(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::cli
