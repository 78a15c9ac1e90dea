/*
 * Reads and writes the device configuration file. defaultConfig supplies the built-in values.
 * toJson and configFromJson convert the record to and from JSON. loadConfig reads the file,
 * decodes it and raises poll and upload values below 1 to their defaults. saveConfig encodes the
 * record and replaces the file atomically with mode 0600.
 */
#include "config/config.h"

#include "base/error.h"
#include "base/files.h"
#include "config/paths.h"
#include "platform/dirs.h"

namespace murkle::config {

Config defaultConfig() {
  Config c;
  c.ServerURL = kDefaultServerURL;
  // Only the server URL, sync root, poll interval and upload parallelism are set; the ids stay nil
  // and the strings stay empty.
  c.SyncRoot = joinPath(platform::homeDir(), "Murkle");
  c.PollSeconds = kDefaultPollSeconds;
  c.UploadParallel = kDefaultUploadParallel;
  return c;
}

std::string configPath() { return configFile("config.json"); }

Json toJson(const Config& c) {
  Json j = Json::object();
  j["server_url"] = c.ServerURL;
  j["email"] = c.Email;
  // UUIDs are always written as strings, nil ones included.
  j["user_id"] = c.UserID.str();
  j["device_id"] = c.DeviceID.str();
  j["device_name"] = c.DeviceName;
  j["sync_root"] = c.SyncRoot;
  json::putNonEmpty(j, "mode", c.Mode);
  j["space_id"] = c.SpaceID.str();
  if (!c.SyncFolders.empty()) {
    Json folders = Json::array();
    for (const SyncFolder& f : c.SyncFolders) {
      Json fj = Json::object();
      fj["local_path"] = f.LocalPath;
      fj["prefix"] = f.Prefix;
      json::putTrue(fj, "primary", f.Primary);
      folders.push_back(std::move(fj));
    }
    j["sync_folders"] = std::move(folders);
  }
  j["poll_seconds"] = c.PollSeconds;
  j["upload_parallel"] = c.UploadParallel;
  return j;
}

namespace {
SyncFolder folderFromJson(const Json& j) {
  // An object or null is accepted; any other JSON type throws before a field is read.
  if (!j.is_object() && !j.is_null()) throw Error("json: cannot unmarshal non-object into a sync folder");
  SyncFolder f;
  f.LocalPath = json::getString(j, "local_path");
  f.Prefix = json::getString(j, "prefix");
  f.Primary = json::getBool(j, "primary");
  return f;
}
}  // namespace

Config configFromJson(const Json& j) {
  Config c;
  c.ServerURL = json::getString(j, "server_url");
  c.Email = json::getString(j, "email");
  c.UserID = json::getUuid(j, "user_id");
  c.DeviceID = json::getUuid(j, "device_id");
  c.DeviceName = json::getString(j, "device_name");
  c.SyncRoot = json::getString(j, "sync_root");
  c.Mode = json::getString(j, "mode");
  c.SpaceID = json::getUuid(j, "space_id");
  // An absent sync_folders leaves the list empty; a present non-array throws; the elements are
  // decoded in order.
  if (const Json* folders = json::get(j, "sync_folders")) {
    if (!folders->is_array()) throw Error("json: cannot unmarshal non-array into field \"sync_folders\"");
    for (const Json& f : *folders) c.SyncFolders.push_back(folderFromJson(f));
  }
  c.PollSeconds = json::getInt(j, "poll_seconds");
  c.UploadParallel = json::getInt(j, "upload_parallel");
  return c;
}

Config loadConfig() {
  std::string path = configPath();
  std::string text = wrapErrors("read config (run `murkle-syncd init` first)", [&] { return readFile(path); });
  Config c = wrapErrors("parse config", [&] { return configFromJson(parseJsonObject(text)); });
  // Examples: a poll of 0 or -5 becomes 10, and an upload parallelism of 0 becomes 2.
  if (c.PollSeconds < 1) c.PollSeconds = kDefaultPollSeconds;
  if (c.UploadParallel < 1) c.UploadParallel = kDefaultUploadParallel;
  return c;
}

void saveConfig(const Config& cfg) {
  std::string path = configPath();
  std::string data = wrapErrors("marshal config", [&] { return dumpIndented(toJson(cfg)); });
  // Through a temporary file and a rename: a full disk or a crash halfway must not
  // leave a torn file, which would lose the device's enrollment.
  wrapErrors("write config", [&] { writeFileAtomic(path, data, 0600); });
}

}  // namespace murkle::config
