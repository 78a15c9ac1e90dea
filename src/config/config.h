#pragma once
// The device configuration, config.json in the configuration directory.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"

namespace murkle::config {

struct SyncFolder {
  std::string LocalPath;
  std::string Prefix;
  bool Primary = false;

  bool operator==(const SyncFolder&) const = default;
};

// Fields are zero-valued by default; defaultConfig() holds the built-in defaults.
struct Config {
  std::string ServerURL;
  std::string Email;
  Uuid UserID;
  Uuid DeviceID;  // nil: this device is not enrolled
  std::string DeviceName;
  std::string SyncRoot;
  std::string Mode;  // "coordinated" or "independent"; left out of the file when empty
  Uuid SpaceID;
  std::vector<SyncFolder> SyncFolders;  // left out of the file when empty
  int64_t PollSeconds = 0;
  int64_t UploadParallel = 0;

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kDefaultServerURL = "http://localhost:8080";
inline constexpr int64_t kDefaultPollSeconds = 10;
inline constexpr int64_t kDefaultUploadParallel = 2;

// Server on the local machine, sync root ~/Murkle (relative "Murkle" without a home).
Config defaultConfig();

// configDir()/config.json; configDir's errors pass through.
std::string configPath();

// Reads config.json into a zero-valued record, then raises a poll interval or upload
// parallelism below 1 to its default. Unknown keys are ignored; a malformed UUID or a
// value of the wrong type fails the whole file. Errors:
// "read config (run `murkle-syncd init` first): …", "parse config: …".
Config loadConfig();

// Rewrites config.json in place (created 0600). Errors: "marshal config: …",
// "write config: …".
void saveConfig(const Config& cfg);

// The record as it is written to the file, and its tolerant decoder (throws on a
// malformed UUID or a wrongly typed value, without the "parse config" context).
Json toJson(const Config& cfg);
Config configFromJson(const Json& j);

}  // namespace murkle::config
