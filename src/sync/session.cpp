/*
 * Builds a sync session from the on-disk config, keys and state, and runs one pass of it: a local
 * scan, deletions for what the scan no longer finds, the pull, the upload walk, a second round of
 * deletions, then the checkpoint, a flush and the state save. The checkpoint moves only after an
 * error-free pull, and it is held below the earliest version no folder could take. The folder set
 * is reloaded only when config.json's modification time moves forward. Folder roots written during
 * the pass are gathered and flushed once, before the state is saved.
 */
#include "sync/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/error.h"
#include "config/paths.h"
#include "crypto/keystore.h"
#include "sync/deletions.h"
#include "sync/mount.h"

namespace murkle::sync {

Session::Session(Io& io, config::Config cfg, api::Client client, crypto::SubKeys keys, config::State state,
                 FolderSet folders)
    : io_(io),
      cfg_(std::move(cfg)),
      client_(std::move(client)),
      keys_(std::move(keys)),
      state_(std::move(state)),
      folders_(std::move(folders)) {}

std::unique_ptr<Session> newSession(Io& io) {
  config::Config cfg = config::loadConfig();
  Bytes deviceKey = crypto::loadDeviceKey();
  Bytes master = crypto::loadMasterKey();
  crypto::SubKeys keys = crypto::deriveSubkeys(master);
  // The master key is wiped as soon as the subkeys are derived; the session keeps only the
  // subkeys.
  secureZero(master);
  config::State state = config::loadState();
  std::vector<SyncFolder> folders = wrapErrors("resolve sync folders", [&] { return resolveFolders(cfg); });
  // Client trims trailing slashes from the base URL itself.
  api::Client client(cfg.ServerURL, cfg.DeviceID, deviceKey);
  secureZero(deviceKey);
  bool legacy = cfg.SyncFolders.empty();
  auto s = std::make_unique<Session>(io, std::move(cfg), std::move(client), std::move(keys), std::move(state),
                                     FolderSet(folders));
  // The baseline for maybeReloadFolders: only a later modification time makes it reload.
  s->cfgModTime = configModTime();
  ensureFoldersMounted(*s, folders, legacy);
  return s;
}

Time configModTime() {
  try {
    struct stat st;
    if (::stat(config::configPath().c_str(), &st) != 0) return Time();
    return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  } catch (const std::exception&) {
    return Time();
  }
}

void Session::maybeReloadFolders() {
  Time mod = configModTime();
  // A zero time (stat failed) or an unchanged one leaves the current folder set untouched.
  if (mod.isZero() || !mod.after(cfgModTime)) return;
  config::Config fresh;
  try {
    fresh = config::loadConfig();
  } catch (const std::exception& e) {
    io_.err << "warn: reload config: " << e.what() << "\n";
    return;
  }
  std::vector<SyncFolder> resolved;
  try {
    resolved = resolveFolders(fresh);
  } catch (const std::exception& e) {
    io_.err << "warn: resolve folders on reload (keeping current set): " << e.what() << "\n";
    // The time is taken even though the folders stay as they were, so the same broken file is not
    // warned about on every pass until it changes again; a load failure above leaves the time
    // alone and is retried.
    cfgModTime = mod;
    return;
  }
  // Compared before folders_ is replaced; it only decides the log line, since the new set is
  // installed and mounted either way.
  bool changed = describeFolders(resolved) != describeFolders(folders_.folders);
  cfg_.SyncRoot = fresh.SyncRoot;
  cfg_.SyncFolders = fresh.SyncFolders;
  folders_ = FolderSet(resolved);
  ensureFoldersMounted(*this, resolved, fresh.SyncFolders.empty());
  cfgModTime = mod;
  if (changed) io_.out << "[" << Time::now().clock() << "] folder set reloaded: " << describeFolders(resolved) << "\n";
}

void Session::noteUnflushedWrite(const std::string& folderRoot) {
  if (std::find(unflushedRoots_.begin(), unflushedRoots_.end(), folderRoot) == unflushedRoots_.end()) {
    unflushedRoots_.push_back(folderRoot);
  }
}

void Session::flushWrites() {
  for (const auto& root : unflushedRoots_) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A root that cannot be opened is skipped, yet still dropped from the list below.
    if (fd < 0) continue;
    // One flush of the whole file system instead of one per downloaded file.
    if (::syncfs(fd) != 0) ::sync();
    ::close(fd);
  }
  unflushedRoots_.clear();
}

std::pair<Time, bool> clampBelowUnmapped(const Time& candidate, const Time& limit, const Time& last) {
  Time t = candidate;
  if (!limit.isZero()) {
    // With limit 10:00:00.000000005 the result is at most 10:00:00.000000004, so the unmapped
    // version stays after the checkpoint and is listed again by the next pull.
    Time below = limit.addNanos(-1);
    if (t.after(below)) t = below;
  }
  return {t, t.after(last)};
}

void Session::advanceCheckpoint(const PullResult& pull) {
  if (pull.errorsOccurred) return;
  // Only what the pull listed moves the checkpoint. This pass's own uploads are not
  // enough: a version another device recorded after the pull's listing but before
  // the last upload has an earlier time and would be passed over for good. The next
  // pass lists the uploads themselves (already in step) and moves past them.
  const Time candidate = pull.highWater;
  auto [at, ok] = clampBelowUnmapped(candidate, pull.earliestUnmapped, state_.LastCheckpoint);
  // A zero high water means the pull listed nothing; when ok is false the clamped time is not past
  // the current checkpoint, so no request is sent.
  if (!candidate.isZero() && ok) {
    wrapErrors("checkpoint", [&] { client_.Checkpoint(at); });
    // Stored locally only after the server accepted it; a failed request throws first.
    state_.LastCheckpoint = at;
  }
}

void Session::syncOnce(const Context& ctx) {
  WalkResult scan = wrapErrors("scan local", [&] { return walkLocalFiles(ctx, false); });
  size_t deleted = wrapErrors("push deletions", [&] { return pushDeletions(*this, ctx, scan.seen); });
  PullResult pull = wrapErrors("pull", [&] { return pullRemote(ctx); });
  WalkResult push = wrapErrors("push", [&] { return walkLocalFiles(ctx, true); });
  // Uses the upload walk's own seen set, the files on disk after the pull.
  deleted += wrapErrors("push deletions", [&] { return pushDeletions(*this, ctx, push.seen); });

  advanceCheckpoint(pull);

  flushWrites();
  wrapErrors("save state", [&] { state_.save(); });

  // A quiet pass prints nothing; errors are always reported.
  if (pull.applied + push.count + deleted > 0 || pull.errorsOccurred) {
    io_.out << "[" << Time::now().clock() << "] sync pass: pulled=" << pull.applied << " pushed=" << push.count
            << " deleted=" << deleted;
    if (pull.errorsOccurred) io_.out << " (errors occurred — checkpoint NOT advanced; will retry)";
    io_.out << "\n";
  }
}

}  // namespace murkle::sync
