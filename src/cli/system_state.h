#pragma once
// System-state snapshots: small records that describe a machine (platform, a few user
// settings, the packages the user installed) so that a replacement machine can be set
// up like it. They live in the primary sync folder under .murkle/system and reach the
// other devices through the normal sync of that folder.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "base/uuid.h"

namespace murkle::cli {

// The schema version this program writes and fully understands.
inline constexpr int64_t kSystemStateSchema = 1;

struct SystemState {
  int64_t SchemaVersion = 0;
  Time CapturedAt;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::map<std::string, std::string> Settings;
  std::map<std::string, std::string> Files;
  std::vector<std::string> InstalledApps;
  std::string Notes;

  bool operator==(const SystemState&) const = default;
};

Json toJson(const SystemState& s);
// Throws Error on a value of the wrong type.
SystemState systemStateFromJson(const Json& j);

// root/.murkle/system/devices/<device id>. Error: "system state: missing device_id".
std::string systemStateDirPath(const std::string& root, const Uuid& deviceID);

struct LoadedSystemState {
  std::optional<SystemState> state;  // absent when no snapshot exists
  // Set, with the state, when the record is newer than this program:
  // "system state schema v2 is newer than this daemon (v1)".
  std::optional<std::string> newerSchema;
};

// The device's own snapshot, else the one at the older device-independent location.
// Errors: "read system state: …", "parse system state: …".
LoadedSystemState loadSystemState(const std::string& root, const Uuid& deviceID);

// Shows how this machine differs from the record and the commands that would make it
// match. Changes nothing and runs no privileged command.
void restoreSystemState(const std::string& root, const SystemState& record, const Uuid& deviceID, Io& io);

}  // namespace murkle::cli
