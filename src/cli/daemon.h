#pragma once
// `daemon`: the long-running background process. It holds the per-user single-instance
// lock for its whole life and runs one sync pass at start and one per poll interval
// until SIGINT or SIGTERM.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "platform/file_lock.h"

namespace murkle::cli {

// configDir()/daemon.lock.
std::string daemonLockPath();

// Takes the exclusive lock on the file at path and writes our process id into it. The
// returned lock releases on release() or destruction. Errors: "create lock dir: …",
// "open daemon lock: …", "another murkle-syncd daemon is already running".
platform::FileLock tryLockDaemonAt(const std::string& path);
platform::FileLock acquireDaemonLock();

// The poll interval of a configured value: 10 seconds for 0 or below.
std::chrono::seconds pollInterval(int64_t pollSeconds);

void cmdDaemon(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::cli
