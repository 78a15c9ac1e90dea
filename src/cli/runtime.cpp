/*
 * Keeps the pause flag and the daemon's runtime status record in the configuration directory. The
 * flag is simply the existence of a "paused" entry. The status is a JSON record that markSyncing,
 * markIdle and heartbeat each rebuild from the last readable copy, update and write back,
 * reporting a failed write as a warning instead of failing the caller. Saves write a uniquely
 * named temporary file and rename it over runtime.json.
 */
#include "cli/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/files.h"
#include "config/paths.h"

namespace murkle::cli {

namespace {

// A zero time is written from a default Time instead of being converted to UTC first.
std::string timeText(const Time& t) { return t.isZero() ? Time().rfc3339Nano() : t.utc().rfc3339Nano(); }

// A missing record and an unreadable or unparsable one both give a default status, which the next
// save replaces.
RuntimeStatus loadOrFresh() {
  try {
    if (auto r = loadRuntime()) return *r;
  } catch (const std::exception&) {
    // An unreadable record heals itself at the next write.
  }
  return RuntimeStatus{};
}

void saveReporting(Io& io, RuntimeStatus& r) {
  try {
    r.save();
  } catch (const std::exception& e) {
    io.err << "warn: write runtime status: " << e.what() << "\n";
  }
}

}  // namespace

Json toJson(const RuntimeStatus& r) {
  Json j = Json::object();
  j["phase"] = r.Phase;
  j["pid"] = r.PID;
  j["last_sync_at"] = timeText(r.LastSyncAt);
  json::putNonEmpty(j, "last_error", r.LastError);
  j["last_error_at"] = timeText(r.LastErrorAt);
  j["updated_at"] = timeText(r.UpdatedAt);
  return j;
}

RuntimeStatus runtimeStatusFromJson(const Json& j) {
  RuntimeStatus r;
  r.Phase = json::getString(j, "phase");
  r.PID = json::getInt(j, "pid");
  r.LastSyncAt = json::getTime(j, "last_sync_at");
  r.LastError = json::getString(j, "last_error");
  r.LastErrorAt = json::getTime(j, "last_error_at");
  r.UpdatedAt = json::getTime(j, "updated_at");
  return r;
}

std::string pausedPath() { return config::configFile("paused"); }
std::string runtimePath() { return config::configFile("runtime.json"); }

bool isPaused() {
  std::string path = pausedPath();
  struct stat st;
  // Any entry of that name counts, even a directory or a dangling symlink; errors other than
  // ENOENT are raised rather than read as not paused.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw errnoError("lstat", path, errno);
}

void setPaused() {
  std::string path = pausedPath();
  // The content is the pause time; isPaused checks only whether the entry exists.
  writeFileInPlace(path, Time::nowUTC().rfc3339() + "\n", 0600);
}

void clearPaused() {
  std::string path = pausedPath();
  // remove(3) also takes away an empty directory of that name, which counts as paused.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", path, errno);
}

std::optional<RuntimeStatus> loadRuntime() {
  std::string path = runtimePath();
  std::string text;
  try {
    text = readFile(path);
  } catch (const Error& e) {
    // Only a missing file means there is no record; other read errors propagate.
    if (e.is(Sentinel::NotExist)) return std::nullopt;
    throw;
  }
  return wrapErrors("parse runtime status", [&] { return runtimeStatusFromJson(parseJsonObject(text)); });
}

void RuntimeStatus::save() {
  // Stamped before marshalling, so the saved text carries this save's time.
  UpdatedAt = Time::nowUTC();
  std::string text = wrapErrors("marshal runtime status", [&] { return dumpIndented(toJson(*this)); });
  std::string path = runtimePath();
  // A name of this save's own (see State::save): two writers never share a file.
  std::string tmp = path + ".tmp." + randomSuffix();
  wrapErrors("write runtime status", [&] {
    try {
      writeFileInPlace(tmp, text, 0600);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  });
  // If rename fails, the temporary file is removed so that failed saves leave no files behind.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw errnoError("rename", tmp + " " + path, e);
  }
}

void markSyncing(Io& io) {
  RuntimeStatus r = loadOrFresh();
  r.Phase = "syncing";
  r.PID = ::getpid();
  saveReporting(io, r);
}

// A failed pass keeps the previous LastSyncAt and records the error; a successful pass stamps
// LastSyncAt and clears both error fields.
void markIdle(Io& io, const std::optional<std::string>& passError) {
  RuntimeStatus r = loadOrFresh();
  r.Phase = "idle";
  r.PID = ::getpid();
  if (passError) {
    r.LastError = *passError;
    r.LastErrorAt = Time::nowUTC();
  } else {
    r.LastSyncAt = Time::nowUTC();
    r.LastError.clear();
    r.LastErrorAt = Time();
  }
  saveReporting(io, r);
}

// Unlike markIdle, it keeps LastSyncAt and the error fields and refreshes only the phase, the PID
// and, through save, UpdatedAt.
void heartbeat(Io& io) {
  RuntimeStatus r = loadOrFresh();
  r.Phase = "idle";
  r.PID = ::getpid();
  saveReporting(io, r);
}

void cmdPause(const std::vector<std::string>&, Io& io) {
  // Pausing again rewrites the entry with a new time.
  setPaused();
  io.out << "Sync paused. The background service keeps running but will skip passes until you resume.\n"
         << "Resume with: murkle-syncd resume\n";
}

void cmdResume(const std::vector<std::string>&, Io& io) {
  // Resuming when not paused succeeds silently, since clearPaused ignores ENOENT.
  clearPaused();
  io.out << "Sync resumed.\n";
}

}  // namespace murkle::cli
