/*
 * Stores and reads system-state snapshots as JSON files inside the primary sync folder, and drives
 * the `snapshot` and `restore` commands. toJson and systemStateFromJson convert the record, with
 * strict type checks on the maps and the list. cmdSnapshot resolves the primary folder, refuses to
 * write unless it is an existing directory that is online, then captures the machine and writes
 * devices/<id>/state.json atomically. cmdRestore loads the device's own snapshot, or falls back to
 * the shared state.json, warns on a newer schema, and only prints the restore plan.
 */
#include "cli/system_state.h"

#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "cli/commands.h"
#include "cli/machine_state.h"
#include "config/config.h"
#include "sync/folders.h"
#include "sync/mount.h"

namespace murkle::cli {

namespace {

// Relative to a sync folder root; joined with the folder's local path.
const std::string kSystemDir = ".murkle/system";

// A missing key gives an empty map. A non-object, or any non-string value, throws with the field
// path; for example {"settings":{"a":1}} names "settings.a".
std::map<std::string, std::string> stringMap(const Json& obj, const char* key) {
  std::map<std::string, std::string> out;
  const Json* v = json::get(obj, key);
  if (v == nullptr) return out;
  if (!v->is_object()) throw errorf("json: cannot unmarshal {} into field \"{}\" of type map[string]string", v->type_name(), key);
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) throw errorf("json: cannot unmarshal {} into field \"{}.{}\" of type string", val.type_name(), key, k);
    out.emplace(k, val.get<std::string>());
  }
  return out;
}

// A missing key gives an empty list and the order is kept. A non-string item throws, naming only
// the list key and not the index.
std::vector<std::string> stringList(const Json& obj, const char* key) {
  std::vector<std::string> out;
  const Json* v = json::get(obj, key);
  if (v == nullptr) return out;
  if (!v->is_array()) throw errorf("json: cannot unmarshal {} into field \"{}\" of type []string", v->type_name(), key);
  for (const auto& item : *v) {
    if (!item.is_string()) throw errorf("json: cannot unmarshal {} into field \"{}\" of type string", item.type_name(), key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The primary folder of the configuration's resolved folder set.
config::SyncFolder primaryFolder(std::vector<config::SyncFolder>& folders) {
  // Returns a copy of the first folder marked Primary, or the first folder when none is marked.
  for (const auto& f : folders) {
    if (f.Primary) return f;
  }
  return folders.front();
}

}  // namespace

// schema_version, captured_at, os and arch are always written; empty maps and an empty list are
// left out, and systemStateFromJson reads them back as empty.
Json toJson(const SystemState& s) {
  Json j = Json::object();
  j["schema_version"] = s.SchemaVersion;
  j["captured_at"] = s.CapturedAt.rfc3339Nano();
  json::putNonEmpty(j, "hostname", s.Hostname);
  j["os"] = s.OS;
  j["arch"] = s.Arch;
  if (!s.Settings.empty()) j["settings"] = s.Settings;
  if (!s.Files.empty()) j["files"] = s.Files;
  if (!s.InstalledApps.empty()) j["installed_apps"] = s.InstalledApps;
  json::putNonEmpty(j, "notes", s.Notes);
  return j;
}

SystemState systemStateFromJson(const Json& j) {
  SystemState s;
  s.SchemaVersion = json::getInt(j, "schema_version");
  s.CapturedAt = json::getTime(j, "captured_at");
  s.Hostname = json::getString(j, "hostname");
  s.OS = json::getString(j, "os");
  s.Arch = json::getString(j, "arch");
  s.Settings = stringMap(j, "settings");
  s.Files = stringMap(j, "files");
  s.InstalledApps = stringList(j, "installed_apps");
  s.Notes = json::getString(j, "notes");
  return s;
}

// A nil id throws. Otherwise the result is root/.murkle/system/devices/<id>.
std::string systemStateDirPath(const std::string& root, const Uuid& deviceID) {
  if (deviceID.isNil()) throw Error("system state: missing device_id");
  return joinPath(joinPath(root, kSystemDir), "devices/" + deviceID.str());
}

LoadedSystemState loadSystemState(const std::string& root, const Uuid& deviceID) {
  std::string path = joinPath(joinPath(root, kSystemDir), "state.json");
  // With a nil id only the shared file is tried; otherwise the device's own file is used if it
  // exists, with the shared file as the fallback.
  if (!deviceID.isNil()) {
    std::string own = joinPath(systemStateDirPath(root, deviceID), "state.json");
    if (pathExists(own)) path = own;
  }
  std::string text;
  try {
    text = readFile(path);
  } catch (const Error& e) {
    // A missing file is not an error: the result then has no state, which cmdRestore reports as no
    // snapshot.
    if (e.is(Sentinel::NotExist)) return {};
    throw Error::wrap("read system state", e);
  }
  SystemState s = wrapErrors("parse system state", [&] { return systemStateFromJson(parseJsonObject(text)); });
  LoadedSystemState loaded{s, std::nullopt};
  // A newer record is still returned together with its state; the caller decides whether to go
  // ahead.
  if (s.SchemaVersion >= 2) {
    loaded.newerSchema =
        fmt::format("system state schema v{} is newer than this daemon (v{})", s.SchemaVersion, kSystemStateSchema);
  }
  return loaded;
}

void restoreSystemState(const std::string&, const SystemState& record, const Uuid&, Io& io) {
  // The packages here are compared with everything installed, not only the manual
  // ones, so a package present as a dependency is not reported missing.
  printRestorePlan(record, captureSystemState(false), installedPackages(), io);
}

void cmdSnapshot(const std::vector<std::string>&, Io& io) {
  config::Config cfg = config::loadConfig();
  auto folders = sync::resolveFolders(cfg);
  config::SyncFolder primary = primaryFolder(folders);
  // The path is built before any check, so a nil device id fails before the folder is looked at.
  std::string dir = systemStateDirPath(primary.LocalPath, cfg.DeviceID);

  // Write only into a folder that is known to be the synced one (armed for its
  // volume): a missing folder or an empty leftover mountpoint may be an unplugged
  // drive, and a snapshot written there would make it look like real content, so the
  // next session would arm it and take every other tracked file as deleted.
  struct stat st {};
  // A stat failure or a non-directory, for example a plain file at the path, is refused.
  if (::stat(primary.LocalPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw errorf("primary folder {} is not available (mount or create it, then retry)", primary.LocalPath);
  }
  if (!sync::folderOnline(primary.LocalPath)) {
    throw errorf("primary folder {} is not online (mount-safety); run `murkle-syncd sync` first, then retry",
                 primary.LocalPath);
  }

  SystemState state = captureSystemState();
  std::string path = joinPath(dir, "state.json");
  wrapErrors("write system state", [&] {
    // Directories are created 0755 and the file 0644, written through writeFileAtomic.
    makeDirs(dir, 0755);
    writeFileAtomic(path, dumpIndented(toJson(state)) + "\n", 0644);
  });
  io.out << "System snapshot written to " << path << "\n";
  io.out << fmt::format("  hostname={} os={} arch={}, {} settings, {} installed packages\n", state.Hostname,
                        state.OS, state.Arch, state.Settings.size(), state.InstalledApps.size());
}

void cmdRestore(const std::vector<std::string>&, Io& io) {
  config::Config cfg = config::loadConfig();
  auto folders = sync::resolveFolders(cfg);
  config::SyncFolder primary = primaryFolder(folders);

  LoadedSystemState loaded = loadSystemState(primary.LocalPath, cfg.DeviceID);
  // No snapshot ends the command normally, with advice instead of an error.
  if (!loaded.state) {
    io.out << "No system state snapshot found under " << primary.LocalPath << "/" << kSystemDir << "\n";
    io.out << "Run `murkle-syncd sync` first to pull state from the cloud.\n";
    return;
  }
  // The newer schema only warns; the restore plan is still printed.
  if (loaded.newerSchema) io.err << "warn: " << *loaded.newerSchema << " (applying anyway)\n";
  const SystemState& s = *loaded.state;
  io.out << fmt::format("Snapshot: captured_at={} os={} arch={}\n", s.CapturedAt.rfc3339(), s.OS, s.Arch);
  wrapErrors("restore", [&] { restoreSystemState(primary.LocalPath, s, cfg.DeviceID, io); });
  io.out << "Restore complete.\n";
}

}  // namespace murkle::cli
