#pragma once
// One sync session: the configuration, API client, subkeys, local state and resolved
// folders that every pass of one `sync` or `daemon` command works with, and the pass
// itself with its phases (scan, early deletions, pull, upload, late deletions,
// checkpoint, save).
//
// All output goes through the injected Io: progress lines on out, "info:"/"warn:"
// diagnostics on err.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "config/config.h"
#include "config/state.h"
#include "crypto/envelope.h"
#include "sync/folders.h"
#include "sync/local_fs.h"
#include "sync/path_rules.h"

namespace murkle::sync {

// Files of a pull that are retried, per file version, before the pull gives up.
inline constexpr int64_t kMaxAttempts = 3;
// Delta entries per page.
inline constexpr int kDeltaPageSize = 500;
// Corrupt objects the pull may tombstone in one pass.
inline constexpr int kTombstonesPerPass = 1;

struct WalkResult {
  size_t count = 0;  // files handed to the uploader that came back without an error
  SeenSet seen;      // cloud paths present on disk
};

struct PullResult {
  size_t applied = 0;
  Time highWater;         // latest updated_at the checkpoint may pass
  Time earliestUnmapped;  // earliest updated_at that no local folder could take
  bool errorsOccurred = false;
};

// Working values of one pull that the corrupt-object handling updates.
struct PullProgress {
  bool errorsOccurred = false;
  int tombstones = 0;
  Time earliestDeferred;
};

struct LocalChecksum {
  std::string checksum;   // lower-case hex content MAC; empty when absent
  bool exists = false;    // a regular file is there
  int64_t size = 0;       // bytes read
  FileIdentity identity;  // what was there when it was read (a file, something else, nothing)
};

// Content MAC of a local file, read in chunks; absent (no error) when the target is
// missing or not a regular file.
LocalChecksum fileChecksum(const LocalTarget& target, ByteView contentMACKey);

// The encrypted display form of a cloud path (a fresh nonce every time).
Bytes encryptPathBlob(const std::string& cloudPath, ByteView pathEncKey);

// A walk failure as the user sees it: permission failures get advice on access.
Error describeWalkError(const std::string& path, int err, const Error& cause);

// Modification time in whole Unix seconds; 0 when it cannot be read.
int64_t fileMtime(const LocalTarget& target);

// The tracked record of a remote version now in the local file. `size` is the local
// file's real size: the size another device reported may be wrong, and a wrong one
// would make the upload walk take the file for changed on every pass.
config::FileRecord recordFrom(const api::DeltaFile& f, int64_t size, int64_t mtime);

// When limit is set, keeps candidate below it (limit - 1ns); ok when the result is
// later than last.
std::pair<Time, bool> clampBelowUnmapped(const Time& candidate, const Time& limit, const Time& last);

// Modification time of config.json; the zero time when it cannot be examined.
Time configModTime();

class Session {
 public:
  Session(Io& io, config::Config cfg, api::Client client, crypto::SubKeys keys, config::State state,
          FolderSet folders);

  Io& io() { return io_; }
  config::Config& cfg() { return cfg_; }
  const api::Client& client() const { return client_; }
  const crypto::SubKeys& keys() const { return keys_; }
  config::State& state() { return state_; }
  const FolderSet& folders() const { return folders_; }
  void setFolders(FolderSet f) { folders_ = std::move(f); }

  // Set by `sync --confirm-deletions` for its one pass.
  bool ackMassDelete = false;
  // config.json's modification time when the folder set was last (re)loaded.
  Time cfgModTime;

  // Installs a changed folder set from config.json; warns and keeps the current one
  // when the file cannot be read or its folders do not resolve.
  void maybeReloadFolders();

  // One pass. Throws with the failing phase's context ("pull: …"); single files that
  // fail never end the pass.
  void syncOnce(const Context& ctx);

  // ---- phases, public so tests can drive them against a real server ----

  WalkResult walkLocalFiles(const Context& ctx, bool upload);
  size_t walkFolder(const Context& ctx, const SyncFolder& folder, bool upload, SeenSet& seen);
  void uploadIfChanged(const LocalTarget& target, const std::string& cloudPath);
  // `uploaded` is the local file as the refused upload opened it.
  void resolvePushConflict(const std::string& cloudPath, const api::DeltaFile& current, const FileIdentity& uploaded);

  PullResult pullRemote(const Context& ctx);
  void applyRemoteFile(const api::DeltaFile& f);
  // Downloads, verifies and writes one version, then records it; returns its size.
  // Fails without writing when the target is no longer `expected` (what was examined
  // before the download). `located` may hand over the target as already found on
  // disk (its parent open).
  int64_t writeRemoteVersion(const std::string& cloudPath, const Route& route, const api::DeltaFile& f,
                             const FileIdentity& expected, LocalTarget* located = nullptr);
  void tombstoneCorruptObject(const api::DeltaFile& f);
  // Moves the server checkpoint after a pass whose pull had no errors.
  void advanceCheckpoint(const PullResult& pull);
  bool finishCorruptTombstone(PullProgress& progress, const api::DeltaFile& f);

  // Keeps the local file of a cloud path under a conflict-copy name beside it.
  void makeConflictCopy(const std::string& cloudPath);

  // Files this pass created without flushing them one by one; flushed in one go
  // (syncfs) before the state that records them is saved.
  void noteUnflushedWrite(const std::string& folderRoot);
  void flushWrites();

  // Test-only: runs right before a downloaded version replaces a local file or a
  // remote deletion removes one.
  std::function<void()> testHookBeforeReplace;

 private:
  // Whether the folder at this local path is online; asked once per folder per pull.
  bool folderOnlineThisPull(const std::string& localPath);

  bool inPull_ = false;
  std::map<std::string, bool> onlineThisPull_;
  std::vector<std::string> unflushedRoots_;
  Io& io_;
  config::Config cfg_;
  api::Client client_;
  crypto::SubKeys keys_;
  config::State state_;
  FolderSet folders_;
};

// Loads configuration, keys and state, resolves the folders ("resolve sync folders: …"),
// builds the client and arms the folders.
std::unique_ptr<Session> newSession(Io& io);

}  // namespace murkle::sync
