#include "cli/daemon.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"
#include "cli/launcher_files.h"
#include "cli/runtime.h"
#include "config/paths.h"
#include "platform/signals.h"
#include "platform/spawn.h"
#include "sync/folders.h"
#include "sync/session.h"

namespace murkle::cli {

namespace {

using Clock = std::chrono::steady_clock;

void flush(Io& io) {
  io.out.flush();
  io.err.flush();
}

void tick(sync::Session& session, const Context& ctx, Io& io) {
  session.maybeReloadFolders();
  bool paused = false;
  try {
    paused = isPaused();
  } catch (const std::exception&) {
    // An unreadable flag counts as not paused.
  }
  if (paused) {
    heartbeat(io);
    return;
  }
  markSyncing(io);
  std::optional<std::string> failure;
  try {
    session.syncOnce(ctx);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  markIdle(io, failure);
  if (failure) io.err << "warn: sync: " << *failure << "\n";
}

}  // namespace

std::string daemonLockPath() { return config::configFile("daemon.lock"); }

platform::FileLock tryLockDaemonAt(const std::string& path) {
  wrapErrors("create lock dir", [&] { makeDirs(dirName(path), 0700); });
  platform::FileLock lock = wrapErrors("open daemon lock", [&] { return platform::FileLock::open(path); });
  if (!lock.tryLockExclusive()) throw Error("another murkle-syncd daemon is already running");
  lock.overwrite(std::to_string(::getpid()) + "\n");
  return lock;
}

platform::FileLock acquireDaemonLock() { return tryLockDaemonAt(daemonLockPath()); }

std::chrono::seconds pollInterval(int64_t pollSeconds) {
  return std::chrono::seconds(pollSeconds <= 0 ? 10 : pollSeconds);
}

namespace {

void attachDaemonLogFromEnvironment() {
  // The systemd unit and the direct start point our output at the daemon log
  // themselves; a login session starting the autostart entry does not, so that entry
  // names the log in the environment. Any failure leaves both streams as they were.
  const char* log = std::getenv(kDaemonLogEnv);
  if (log == nullptr || *log == '\0') return;
  std::string path = log;
  ::unsetenv(kDaemonLogEnv);
  try {
    makeDirs(dirName(path), 0755);
  } catch (const std::exception&) {
    return;
  }
  platform::appendOutputTo(path);
}

}  // namespace

void cmdDaemon(const std::vector<std::string>&, Io& io) {
  platform::FileLock lock = acquireDaemonLock();
  attachDaemonLogFromEnvironment();
  // Watch the signals before the session is built, so a stop request that arrives
  // while starting up also ends the daemon cleanly.
  Context ctx = Context::background().withCancel();
  platform::SignalWatcher watcher([&](const std::string& name) {
    io.out << "\nreceived " << name << ", stopping...\n";
    io.out.flush();
    ctx.cancel();
  });
  std::unique_ptr<sync::Session> session = sync::newSession(io);
  const auto interval = pollInterval(session->cfg().PollSeconds);

  io.out << "murkle-syncd running (server=" << session->cfg().ServerURL
         << ", folders=" << sync::describeFolders(session->folders().folders)
         << ", every " << formatDuration(interval) << ")\n";
  flush(io);

  if (!ctx.canceled()) tick(*session, ctx, io);
  flush(io);

  // A ticker on a fixed grid that starts after the first tick. While a tick outlasts
  // the interval one further tick waits and the rest are dropped, so ticks never
  // overlap and never pile up.
  auto fired = Clock::now();
  auto next = fired + interval;
  while (true) {
    auto now = Clock::now();
    if (next > now && !ctx.sleepFor(next - now)) break;
    if (ctx.canceled()) break;
    fired = next;
    tick(*session, ctx, io);
    flush(io);
    next = fired + interval;
    now = Clock::now();
    if (next <= now) next = fired + ((now - fired) / interval) * interval;
  }
  ctx.cancel();
  lock.release();
}

}  // namespace murkle::cli
