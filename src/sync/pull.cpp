// The pull phase: every change the server recorded since the checkpoint, page by
// page, brought to disk one entry at a time, with per-version failure counting.

#include "base/encoding.h"
#include "base/error.h"
#include "base/quote.h"
#include "sync/mount.h"
#include "sync/session.h"

namespace murkle::sync {

namespace {

constexpr const char* kNoFolderText = "no local folder maps this prefix";
constexpr const char* kPathBoundText = "path.bound: path cannot be materialized on this OS";
constexpr const char* kNotOnlineText = "sync folder is not online";
constexpr const char* kNeverWalkedText = "a name this device never syncs";

void raise(Time& t, const Time& candidate) {
  if (candidate.after(t)) t = candidate;
}

}  // namespace

bool Session::folderOnlineThisPull(const std::string& localPath) {
  if (!inPull_) return folderOnline(localPath);
  auto it = onlineThisPull_.find(localPath);
  if (it == onlineThisPull_.end()) it = onlineThisPull_.emplace(localPath, folderOnline(localPath)).first;
  return it->second;
}

PullResult Session::pullRemote(const Context& ctx) {
  onlineThisPull_.clear();
  inPull_ = true;
  struct EndPull {
    Session& s;
    ~EndPull() {
      s.inPull_ = false;
      s.onlineThisPull_.clear();
    }
  } endPull{*this};

  PullResult result;
  PullProgress progress;
  const Time since = state_.LastCheckpoint;
  std::string cursor;
  for (;;) {
    api::DeltaResp page = client_.Delta(since, cursor, kDeltaPageSize);
    for (const auto& f : page.files) {
      ctx.check();
      std::string id = f.fileId.str();
      auto failure = state_.getFailure(f.fileId);
      if (failure && failure->UpdatedAt.sameInstant(f.updatedAt) && failure->Attempts >= kMaxAttempts) {
        if (failure->LastError.find("checksum mismatch") != std::string::npos) {
          if (finishCorruptTombstone(progress, f)) raise(result.highWater, f.updatedAt);
        } else {
          io_.err << "info: still skipping " << id << " (gave up after " << failure->Attempts
                  << " attempts: " << failure->LastError << ")\n";
          raise(result.highWater, f.updatedAt);
        }
        continue;
      }
      try {
        applyRemoteFile(f);
        state_.clearFailure(f.fileId);
        raise(result.highWater, f.updatedAt);
        ++result.applied;
      } catch (const std::exception& e) {
        const auto* err = dynamic_cast<const Error*>(&e);
        if (err && err->is(Sentinel::NoFolderForPrefix)) {
          if (result.earliestUnmapped.isZero() || result.earliestUnmapped.after(f.updatedAt)) {
            result.earliestUnmapped = f.updatedAt;
          }
          continue;
        }
        if (err && err->is(Sentinel::PathBound)) {
          raise(result.highWater, f.updatedAt);
          continue;
        }
        auto rec = state_.recordFailure(f.fileId, f.updatedAt, e.what());
        if (rec->Attempts < kMaxAttempts) {
          io_.err << "warn: apply " << id << " (attempt " << rec->Attempts << "/" << kMaxAttempts << "): " << e.what()
                  << "\n";
          progress.errorsOccurred = true;
        } else if (err && err->is(Sentinel::ChecksumMismatch)) {
          if (finishCorruptTombstone(progress, f)) raise(result.highWater, f.updatedAt);
        } else {
          io_.err << "warn: giving up on " << id << " after " << rec->Attempts << " attempts (" << e.what()
                  << ") — will skip until server updated_at changes\n";
          raise(result.highWater, f.updatedAt);
        }
      }
    }
    if (page.cursor.empty()) break;
    // A server that hands back the cursor it was given would keep us here for ever.
    if (page.cursor == cursor) throw errorf("delta: server repeated cursor {}", goQuote(cursor));
    cursor = page.cursor;
  }
  if (!progress.earliestDeferred.isZero()) {
    result.highWater = clampBelowUnmapped(result.highWater, progress.earliestDeferred, Time()).first;
  }
  result.errorsOccurred = progress.errorsOccurred;
  return result;
}

void Session::applyRemoteFile(const api::DeltaFile& f) {
  Bytes sealed = wrapErrors("decode encrypted_path", [&] { return decodeBase64Std(f.encryptedPath); });
  Bytes plain = wrapErrors("decrypt path", [&] { return crypto::aeadDecrypt(sealed, keys_.pathEnc); });
  std::string cloud = toString(plain);
  if (!isSafeRelPath(cloud)) throw errorf("rejecting unsafe path {}", goQuote(cloud));

  // The very version this device recorded (its own upload listed back): nothing to
  // apply, and no need to read the local file, which the upload walk checks anyway.
  if (!f.isDeleted) {
    auto rec = state_.get(cloud);
    if (rec && rec->FileID == f.fileId && rec->PlaintextChecksum == f.checksum &&
        rec->UpdatedAt.sameInstant(f.updatedAt)) {
      return;
    }
  }

  auto route = folders_.split(cloud);
  if (!route) {
    io_.err << "info: skipping " << cloud << " (no local folder maps its prefix)\n";
    throw Error(kNoFolderText, Sentinel::NoFolderForPrefix);
  }
  // What the walk never reports would never be in its seen set, and the deletion phase
  // would delete it on the server in this very pass (and a name like the mount marker
  // would overwrite this device's own files). The same check as the walk's.
  if (!walkReportsRemote(cloud, route->rel, route->folder.Primary)) {
    io_.err << "info: skipping " << goQuote(cloud) << " (" << kNeverWalkedText
            << ": hidden, with a backslash or not valid UTF-8)\n";
    throw Error(kPathBoundText, Sentinel::PathBound);
  }
  // Written into a missing or unarmed folder, the version would make the folder look
  // like real content at the next start: armed with the wrong volume, every other file
  // of it would then look deleted. Held like an unmapped prefix until it is back.
  if (!folderOnlineThisPull(route->folder.LocalPath)) {
    io_.err << "info: holding " << cloud << ": sync folder " << route->folder.LocalPath
            << " is not online (mount-safety)\n";
    throw Error(kNotOnlineText, Sentinel::NoFolderForPrefix);
  }

  if (f.isDeleted) {
    LocalTarget target = locate(route->folder.LocalPath, route->rel, false);
    auto rec = state_.get(cloud);
    LocalChecksum local = wrapErrors("read local file", [&] { return fileChecksum(target, keys_.contentMAC); });
    // A file this device never tracked is never removed by someone else's deletion.
    if (local.exists && !rec) return;
    if (local.exists && local.checksum != rec->PlaintextChecksum) {
      wrapErrors("conflict copy before tombstone", [&] { makeConflictCopy(cloud); });
    }
    if (testHookBeforeReplace) testHookBeforeReplace();
    bool removed = wrapErrors("remove deleted file", [&] { return removeRegular(target, &local.identity); });
    if (removed) noteUnflushedWrite(target.root);
    if (rec) {
      state_.del(cloud);
      io_.out << "  deleted " << cloud << " (remote)\n";
    }
    return;
  }

  std::string localPath = route->folder.LocalPath + "/" + route->rel;
  if (!isMaterializableHere(localPath, route->rel)) {
    io_.err << "info: skipping " << cloud << " (" << kReasonLocalIllegal << ": " << kMessageLocalIllegal << ")\n";
    throw Error(kPathBoundText, Sentinel::PathBound);
  }

  LocalTarget target = locate(route->folder.LocalPath, route->rel, false);
  auto rec = state_.get(cloud);
  LocalChecksum local = wrapErrors("read local file", [&] { return fileChecksum(target, keys_.contentMAC); });
  if (local.exists && local.checksum == f.checksum) {
    config::FileRecord same = recordFrom(f, local.size, fileMtime(target));
    // This device's own uploads come back this way; they keep what the upload noted.
    same.DeviceBound = !isDistributableToWindows(cloud);
    state_.set(cloud, same);
    return;
  }
  // The server still has what this device last synced; the upload walk sends the edit.
  if (rec && local.exists && local.checksum != rec->PlaintextChecksum && f.checksum == rec->PlaintextChecksum) return;
  if (local.exists && (!rec || local.checksum != rec->PlaintextChecksum)) makeConflictCopy(cloud);
  int64_t n = writeRemoteVersion(cloud, *route, f, local.identity, &target);
  io_.out << "  pulled " << cloud << " (" << n << " bytes)\n";
}

void Session::tombstoneCorruptObject(const api::DeltaFile& f) {
  if (f.isDeleted) return;
  client_.DeleteFile(f.checksum, f.fileId);
}

bool Session::finishCorruptTombstone(PullProgress& progress, const api::DeltaFile& f) {
  std::string id = f.fileId.str();
  if (f.isDeleted) {
    state_.clearFailure(f.fileId);
    return true;
  }
  if (state_.fileByID(f.fileId)) {
    io_.err << "info: not tombstoning " << id
            << " — FileID is tracked locally (previously applied); skip forever at this updated_at\n";
    return true;
  }
  if (progress.tombstones >= kTombstonesPerPass) {
    io_.err << "info: not tombstoning " << id << " — pull-originated tombstone cap (" << kTombstonesPerPass
            << " per pass) reached; holding checkpoint so remaining orphans stay in the next delta\n";
    if (progress.earliestDeferred.isZero() || progress.earliestDeferred.after(f.updatedAt)) {
      progress.earliestDeferred = f.updatedAt;
    }
    return false;
  }
  ++progress.tombstones;
  try {
    tombstoneCorruptObject(f);
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    const api::ApiError* api = err ? err->find<api::ApiError>() : nullptr;
    if (api && api->status() == 404) {
      // Already gone: as good as tombstoned.
    } else if (api && api->status() == 409) {
      io_.err << "info: not tombstoning " << id << " — server has a newer version; skip so it can pull\n";
      return true;
    } else {
      io_.err << "warn: tombstone corrupt " << id << ": " << e.what() << " (will retry)\n";
      progress.errorsOccurred = true;
      return false;
    }
  }
  state_.clearFailure(f.fileId);
  io_.err << "info: tombstoned corrupt object " << id << " (checksum mismatch)\n";
  return true;
}

}  // namespace murkle::sync
