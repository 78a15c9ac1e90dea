#pragma once
// The daemon's JSON reports as the tray reads them: unknown keys are read past,
// missing keys leave their zero value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace murkle::tray {

struct StatusFolder {
  std::string LocalPath;
  std::string Prefix;
  bool Primary = false;
};

struct Status {
  int64_t Schema = 0;
  std::string ServerURL;
  std::string Email;
  std::string DeviceName;
  std::string DeviceID;
  std::string UserID;
  std::vector<StatusFolder> Folders;
  int64_t PollSeconds = 0;
  int64_t TrackedFiles = 0;
  std::optional<Time> LastSync;
  bool Paused = false;
  std::string Phase;
  std::optional<Time> Heartbeat;
  int64_t FailedFiles = 0;
  int64_t GaveUpFiles = 0;
  std::string LastError;
  bool ServiceInstalled = false;
  std::string State;
};

struct Enrolled {
  bool enrolled = false;
  std::string ServerURL;
  std::string DeviceName;
  std::string Email;
  std::string DeviceID;
  std::string ConfigDir;
};

struct EnrollToken {
  std::string Token;
  int64_t ExpiresIn = 0;
  std::string ServerURL;
};

struct AccountInfo {
  std::string Email;
  std::string Plan;
  int64_t StorageUsedBytes = 0;
};

struct DeviceInfo {
  std::string ID;
  std::string Name;
  std::string Status;
  std::optional<Time> LastSeenAt;
  std::optional<Time> CreatedAt;
  bool ThisDevice = false;
};

struct DevicesReport {
  AccountInfo Account;
  std::string ThisDeviceID;
  std::vector<DeviceInfo> Devices;
};

// Each throws Error with the decoder's message.
Status parseStatus(std::string_view json);
Enrolled parseEnrolled(std::string_view json);
// Also "enroll-token JSON had no token" when the token is missing or blank.
EnrollToken parseEnrollToken(std::string_view json);
DevicesReport parseDevices(std::string_view json);

}  // namespace murkle::tray
