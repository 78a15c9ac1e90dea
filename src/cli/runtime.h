#pragma once
// What the sync daemon is doing, for other processes: runtime.json (phase, writer's
// process id, outcome of the last pass, heartbeat) and the `paused` flag, both in the
// configuration directory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/time.h"

namespace murkle::cli {

struct RuntimeStatus {
  std::string Phase;  // "syncing" while a pass runs, "idle" otherwise
  int64_t PID = 0;
  Time LastSyncAt;      // end of the last successful pass; zero before the first
  std::string LastError;  // left out of the file when empty
  Time LastErrorAt;
  Time UpdatedAt;  // the heartbeat

  // Sets UpdatedAt to now (UTC) and replaces runtime.json through runtime.json.tmp.
  // Errors: "marshal runtime status: …", "write runtime status: …"; a failed
  // rename is thrown as it is.
  void save();
};

Json toJson(const RuntimeStatus& r);
RuntimeStatus runtimeStatusFromJson(const Json& j);

std::string pausedPath();
std::string runtimePath();

// True when anything exists at the flag's path. Throws on any other failure of the
// existence test (callers that must go on treat that as not paused).
bool isPaused();
// Writes the flag (0600) with the UTC time of pausing, replacing an existing one.
void setPaused();
// Removes the flag; a missing flag is fine.
void clearPaused();

// nullopt when there is no runtime.json. Errors: the read error, or
// "parse runtime status: …".
std::optional<RuntimeStatus> loadRuntime();

// Around a pass. Failures to write are reported as "warn: write runtime status: …"
// on io.err and otherwise ignored.
void markSyncing(Io& io);
// passError: the failed pass's error text, or nullopt after a successful pass.
void markIdle(Io& io, const std::optional<std::string>& passError);
void heartbeat(Io& io);

void cmdPause(const std::vector<std::string>& args, Io& io);
void cmdResume(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::cli
