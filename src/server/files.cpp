// Files of a namespace (the account's shared space, or an independent device's own
// space): versions keyed by path hash with compare-and-set on the current checksum,
// deletions, the delta, checkpoints, presigned URLs and storage clean-up.

#include "api/records.h"
#include "base/encoding.h"
#include "base/uuid.h"
#include "server/auth.h"
#include "server/routes.h"
#include "server/validate.h"

namespace murkle::server {

namespace {

// Upload and download URLs expire 900 seconds after signing, and the same number is returned to
// clients as the URL's lifetime.
constexpr int64_t kPresignSeconds = 900;
// One delta page holds at most 500 files, and a requested limit outside 1..500 falls back to this
// value.
constexpr int64_t kMaxDeltaPage = 500;
constexpr int64_t kDefaultGcLimit = 100;
// The gc limit defaults to 100 keys per call and is capped at 10000; a value outside 0..10000 is
// refused by intParam.
constexpr int64_t kMaxGcLimit = 10000;
// An encrypted path is an envelope of a path of at most a few KiB.
constexpr size_t kMaxEncryptedPath = 16384;

// Every version query selects these columns, and readVersion reads them by position, so this order
// and readVersion's indexes must change together.
constexpr const char* kVersionCols =
    "f.id, f.path_hash, v.encrypted_path, v.checksum, v.encrypted_checksum, v.size_bytes, v.storage_key, "
    "v.is_deleted, v.is_conflict_copy, v.conflict_source_device_id, v.updated_at";

// The path hash and encrypted path are stored as bytes and returned as standard base64, and
// updated_at is stored as Unix nanoseconds.
api::DeltaFile readVersion(const Statement& st) {
  api::DeltaFile f;
  f.fileId = Uuid::parse(st.text(0));
  f.pathHash = base64Std(st.blob(1));
  f.encryptedPath = base64Std(st.blob(2));
  f.checksum = st.text(3);
  f.encryptedChecksum = st.text(4);
  f.sizeBytes = st.i64(5);
  f.storageKey = st.text(6);
  f.isDeleted = st.i64(7) != 0;
  f.isConflictCopy = st.i64(8) != 0;
  f.conflictSourceDeviceId = st.text(9);
  f.updatedAt = Time::fromUnixNanos(st.i64(10));
  return f;
}

struct CurrentFile {
  std::string id;
  api::DeltaFile version;
};

// Returns the file's current version even when that version is a tombstone, so callers must check
// isDeleted themselves. Returns nullopt only when this namespace has never recorded the path hash.
std::optional<CurrentFile> currentByPath(Tx& tx, const std::string& spaceId, const Bytes& pathHash) {
  auto st = tx.query(std::string("SELECT ") + kVersionCols +
                     " FROM files f JOIN versions v ON v.seq = f.current_seq WHERE f.space_id = ?1 AND f.path_hash = ?2");
  st.bindAll(spaceId, pathHash);
  if (!st.next()) return std::nullopt;
  return CurrentFile{st.text(0), readVersion(st)};
}

// The space_id filter means a file id from another namespace is reported as absent, just like an
// unknown id.
std::optional<CurrentFile> currentById(Tx& tx, const std::string& spaceId, const std::string& fileId) {
  auto st = tx.query(std::string("SELECT ") + kVersionCols +
                     " FROM files f JOIN versions v ON v.seq = f.current_seq WHERE f.space_id = ?1 AND f.id = ?2");
  st.bindAll(spaceId, fileId);
  if (!st.next()) return std::nullopt;
  return CurrentFile{st.text(0), readVersion(st)};
}

// The 409 carries the server's current version, so the client can compare against it and retry
// with that checksum as its base.
[[noreturn]] void conflict(const api::DeltaFile& current) {
  throw api::ApiError(409, "VERSION_CONFLICT", "the server has a different current version of this file", "",
                      current);
}

// A default NewVersion has an empty checksum and storage key and a size of 0, which is what a
// tombstone uses.
struct NewVersion {
  Bytes encryptedPath;
  std::string checksum, encryptedChecksum, storageKey, conflictSource;
  int64_t sizeBytes = 0;
  bool isDeleted = false, isConflictCopy = false;
};

// Appends a version and makes it the file's current one; returns its time.
int64_t appendVersion(Services& s, Tx& tx, const std::string& fileId, const std::string& deviceId,
                      const NewVersion& v) {
  // The version and the file get the same time. delta relies on this, because it filters on
  // files.updated_at but builds its cursor from versions.updated_at.
  int64_t at = s.store->nextVersionTime();
  int64_t seq = 0;
  {
    auto st = tx.query(
        "INSERT INTO versions(file_id, device_id, encrypted_path, checksum, encrypted_checksum, size_bytes, "
        "storage_key, is_deleted, is_conflict_copy, conflict_source_device_id, updated_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING seq");
    st.bindAll(fileId, deviceId, v.encryptedPath, v.checksum, v.encryptedChecksum, v.sizeBytes, v.storageKey,
               v.isDeleted, v.isConflictCopy, v.conflictSource, at);
    if (!st.next()) throw Error("insert version: no row id");
    seq = st.i64(0);
  }
  // Until this update runs, every reader still sees the previous version, because current_seq
  // decides which version is current.
  tx.exec("UPDATE files SET current_seq = ?1, updated_at = ?2 WHERE id = ?3", seq, at, fileId);
  return at;
}

// Validates the whole body before opening a transaction, then, inside one signed write, checks the
// upload, applies compare-and-set against the current version, and appends the new version.
HttpReply recordFile(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::RecordFileReq>(req);
  NewVersion v;
  v.encryptedPath = b64FieldRange("encrypted_path", body.encryptedPath, 28, kMaxEncryptedPath);
  Bytes pathHash = b64Field("path_hash", body.pathHash, 32);
  v.checksum = checksumField("checksum", body.checksum);
  v.encryptedChecksum = checksumField("encrypted_checksum", body.encryptedChecksum);
  if (body.sizeBytes < 0) invalidField("size_bytes", "must not be negative");
  v.sizeBytes = body.sizeBytes;
  if (!validStorageKey(body.storageKey)) invalidField("storage_key", "not a storage key this server issued");
  v.storageKey = body.storageKey;
  // An empty base checksum means the client expects no live file. It is validated only when
  // present.
  if (!body.baseChecksum.empty()) checksumField("base_checksum", body.baseChecksum);
  v.isConflictCopy = body.isConflictCopy;

  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    {
      // The object must be uploaded into this device's namespace and have a size; a key from
      // another namespace fails here.
      auto st = tx.query("SELECT size_bytes FROM blobs WHERE storage_key = ?1 AND space_id = ?2");
      st.bindAll(v.storageKey, device.spaceId);
      if (!st.next() || st.isNull(0)) {
        fail(400, "OBJECT_NOT_UPLOADED", "no uploaded object under this storage_key");
      }
    }
    std::optional<CurrentFile> cur = currentByPath(tx, device.spaceId, pathHash);
    // Compare-and-set on the live version; a record over a deletion is accepted, so
    // an edit wins over a delete.
    if (cur && !cur->version.isDeleted && body.baseChecksum != cur->version.checksum) conflict(cur->version);
    NewVersion nv = v;
    // Only conflict copies record a source device, and that device is always the one recording the
    // copy.
    if (nv.isConflictCopy) nv.conflictSource = device.id;
    std::string fileId;
    if (cur) {
      fileId = cur->id;
    } else {
      fileId = Uuid::newV4().str();
      // current_seq 0 is a placeholder until appendVersion, in the same transaction, points the
      // file at its first version.
      tx.exec("INSERT INTO files(id, space_id, path_hash, current_seq, updated_at) VALUES(?1, ?2, ?3, 0, 0)",
              fileId, device.spaceId, pathHash);
    }
    int64_t at = appendVersion(s, tx, fileId, device.id, nv);
    api::RecordFileResp resp{Uuid::parse(fileId), base64Std(v.encryptedPath), base64Std(pathHash),
                             Time::fromUnixNanos(at)};
    return HttpReply::json(api::toJson(resp), 201);
  });
}

// Deletion appends a tombstone version, so the file's id and path hash stay and the deletion
// reaches other devices through delta.
HttpReply deleteFile(Services& s, const HttpRequest& req) {
  std::string fileId = uuidField("file id", req.matches.at(0)).str();
  std::string base = req.param("base_checksum");
  if (req.hasParam("base_checksum")) checksumField("base_checksum", base);
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    std::optional<CurrentFile> cur = currentById(tx, device.spaceId, fileId);
    // A second delete of the same file gets 404, not a conflict.
    if (!cur || cur->version.isDeleted) fail(404, "FILE_NOT_FOUND", "no such file (or it is already deleted)");
    // Without a base checksum, the delete applies to whatever version is current.
    if (!base.empty() && base != cur->version.checksum) conflict(cur->version);
    NewVersion tomb;
    // The tombstone keeps the encrypted path, so devices reading the delta can tell which path to
    // remove. It is stored back as bytes.
    tomb.encryptedPath = decodeBase64Std(cur->version.encryptedPath);
    tomb.isDeleted = true;
    appendVersion(s, tx, cur->id, device.id, tomb);
    return HttpReply::noContent();
  });
}

// Delta cursors are opaque to clients: the version time of the page's last entry.
std::string encodeCursor(int64_t at) { return base64URLNoPad(asBytes("v1:" + std::to_string(at))); }

// Reverses encodeCursor: a cursor built from time 42 decodes to "v1:42", and dropping the three
// prefix characters leaves 42.
int64_t decodeCursor(std::string_view cursor) {
  std::string text;
  try {
    text = toString(decodeBase64URLNoPad(cursor));
  } catch (const std::exception&) {
    invalidField("after", "not a cursor this server issued");
  }
  if (text.rfind("v1:", 0) != 0) invalidField("after", "not a cursor this server issued");
  return intParam("after", std::string_view(text).substr(3), INT64_MIN, INT64_MAX);
}

// Lists the namespace's files whose current version changed after a lower bound, oldest first, one
// page at a time.
HttpReply delta(Services& s, const HttpRequest& req) {
  Time since;
  if (req.hasParam("since")) {
    try {
      since = Time::parse(req.param("since"));
    } catch (const std::exception&) {
      invalidField("since", "want an RFC 3339 time");
    }
  }
  // Without a since parameter, the default Time value gives the lower bound.
  int64_t lower = since.unixNanos();
  // A cursor can only raise the bound, so it never returns entries from before since.
  if (!req.param("after").empty()) lower = std::max(lower, decodeCursor(req.param("after")));
  int64_t limit = kMaxDeltaPage;
  if (req.hasParam("limit")) {
    limit = intParam("limit", req.param("limit"), INT64_MIN, INT64_MAX);
    // A bad limit is clamped, not refused, so limit=0 and limit=9999 both give 500.
    if (limit <= 0 || limit > kMaxDeltaPage) limit = kMaxDeltaPage;
  }
  return signedRead(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    auto st = tx.query(std::string("SELECT ") + kVersionCols +
                       " FROM files f JOIN versions v ON v.seq = f.current_seq "
                       "WHERE f.space_id = ?1 AND f.updated_at > ?2 ORDER BY f.updated_at LIMIT ?3");
    // Fetching one extra row shows whether more pages exist without a separate count; for example,
    // with a limit of 500 a 501st row sets more.
    st.bindAll(device.spaceId, lower, limit + 1);
    api::DeltaResp resp;
    bool more = false;
    while (st.next()) {
      if (static_cast<int64_t>(resp.files.size()) == limit) {
        more = true;
        break;
      }
      resp.files.push_back(readVersion(st));
    }
    int64_t high = resp.files.empty() ? lower : resp.files.back().updatedAt.unixNanos();
    // A non-empty page gives the time of its last entry as the checkpoint, and an empty page
    // echoes since.
    resp.checkpoint = resp.files.empty() ? since.utc().rfc3339Nano() : timeText(high);
    // A cursor is sent only when the extra row was seen, so a missing cursor means this is the
    // last page.
    if (more) resp.cursor = encodeCursor(high);
    return HttpReply::json(api::toJson(resp));
  });
}

HttpReply setCheckpoint(Services& s, const HttpRequest& req) {
  auto body = parseBody<api::CheckpointReq>(req);
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    // Stores the device's reported sync time in nanoseconds as given; it is not checked against
    // any delta.
    tx.exec("UPDATE devices SET checkpoint = ?1 WHERE id = ?2", body.syncedAt.unixNanos(), device.id);
    return HttpReply::noContent();
  });
}

HttpReply resetCheckpoint(Services& s, const HttpRequest& req) {
  return signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    // A NULL checkpoint is what makes the device read as never synced.
    tx.exec("UPDATE devices SET checkpoint = NULL WHERE id = ?1", device.id);
    return HttpReply::noContent();
  });
}

HttpReply presignUpload(Services& s, const HttpRequest& req) {
  std::string name = req.param("filename");
  if (!validObjectFileName(name)) invalidField("filename", "want 1 to 128 characters of A-Z a-z 0-9 . _ - not starting with .");
  // The signed URL is the whole grant: nothing is stored until the body arrives, so
  // handing out an upload costs no write (the key names the caller's namespace).
  return signedRead(s, req, Access::Active, [&](Tx&, const DeviceRow& device) {
    // A new key is made for each call and tied to the caller's namespace, so two presigns of the
    // same filename do not collide.
    std::string key = newStorageKey(device.spaceId, name);
    std::string url = s.signer->url("PUT", key, nowUnixSeconds() + kPresignSeconds);
    return HttpReply::json(api::toJson(api::PresignUploadResp{url, key, kPresignSeconds}));
  });
}

HttpReply presignDownload(Services& s, const HttpRequest& req) {
  std::string key = req.param("storage_key");
  if (!validStorageKey(key)) invalidField("storage_key", "not a storage key this server issued");
  // Keys outside the caller's namespace, and objects with no recorded size, both get the same 404
  // as a missing key.
  return signedRead(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    auto st = tx.query("SELECT size_bytes FROM blobs WHERE storage_key = ?1 AND space_id = ?2");
    st.bindAll(key, device.spaceId);
    if (!st.next() || st.isNull(0)) fail(404, "OBJECT_NOT_FOUND", "no such object");
    std::string url = s.signer->url("GET", key, nowUnixSeconds() + kPresignSeconds);
    return HttpReply::json(api::toJson(api::PresignDownloadResp{url, kPresignSeconds}));
  });
}

// Objects of the namespace that no current version refers to and that are older
// than the grace period (younger ones may belong to an upload not yet recorded).
constexpr const char* kOrphans =
    " FROM blobs b WHERE b.space_id = ?1 AND b.created_at < ?2 AND NOT EXISTS ("
    "SELECT 1 FROM versions v JOIN files f ON f.current_seq = v.seq "
    "WHERE v.storage_key = b.storage_key AND v.is_deleted = 0)";

// Deletes the rows of up to limit orphaned objects in one transaction, then removes their bodies,
// and reports how many were taken and how many orphans remain.
HttpReply gcStorage(Services& s, const HttpRequest& req) {
  int64_t limit = kDefaultGcLimit;
  // limit=0 is allowed; it deletes nothing and only reports the remaining count.
  if (req.hasParam("limit")) limit = intParam("limit", req.param("limit"), 0, kMaxGcLimit);
  std::vector<std::string> doomed;
  HttpReply reply = signedWrite(s, req, Access::Active, [&](Tx& tx, const DeviceRow& device) {
    // Clears keys left over if the callback runs more than once, so only the keys of the run whose
    // result is returned are removed afterwards.
    doomed.clear();
    // gcGrace is taken as seconds and scaled to nanoseconds; for example, a grace of 3600 puts the
    // cutoff 3,600,000,000,000 ns before now.
    int64_t cutoff = nowUnixNanos() - static_cast<int64_t>(s.opts.gcGrace.count()) * 1'000'000'000LL;
    {
      // The oldest orphans go first, so repeated calls work through the backlog in creation order.
      auto st = tx.query(std::string("SELECT b.storage_key") + kOrphans + " ORDER BY b.created_at LIMIT ?3");
      st.bindAll(device.spaceId, cutoff, limit);
      while (st.next()) doomed.push_back(st.text(0));
    }
    // A blob is an orphan only if no current live version refers to it; keys still used by older
    // versions do not keep it.
    for (const auto& key : doomed) tx.exec("DELETE FROM blobs WHERE storage_key = ?1", key);
    int64_t remaining = 0;
    {
      // The count runs after the deletes in the same transaction, so it shows what a further call
      // would find.
      auto st = tx.query(std::string("SELECT COUNT(*)") + kOrphans);
      st.bindAll(device.spaceId, cutoff);
      if (st.next()) remaining = st.i64(0);
    }
    return HttpReply::json(
        api::toJson(api::GcStorageResp{static_cast<int64_t>(doomed.size()), remaining}));
  });
  // The rows are gone, so nothing can reach these objects any more; remove the bodies.
  for (const auto& key : doomed) s.blobs->remove(key);
  // If signedWrite throws, control never gets here, so no body is removed without its row being
  // gone.
  return reply;
}

}  // namespace

// Each lambda holds s by reference, so the Services must outlive the server. The capture group in
// the DELETE pattern reaches deleteFile as matches.at(0).
void addFileRoutes(HttpServer& http, Services& s) {
  http.route("GET", "/v1/sync/presign/upload", [&s](const HttpRequest& r) { return presignUpload(s, r); });
  http.route("GET", "/v1/sync/presign/download", [&s](const HttpRequest& r) { return presignDownload(s, r); });
  http.route("POST", "/v1/sync/file", [&s](const HttpRequest& r) { return recordFile(s, r); });
  http.route("DELETE", "/v1/sync/file/([^/]+)", [&s](const HttpRequest& r) { return deleteFile(s, r); });
  http.route("GET", "/v1/sync/delta", [&s](const HttpRequest& r) { return delta(s, r); });
  http.route("POST", "/v1/sync/checkpoint", [&s](const HttpRequest& r) { return setCheckpoint(s, r); });
  http.route("DELETE", "/v1/sync/checkpoint", [&s](const HttpRequest& r) { return resetCheckpoint(s, r); });
  http.route("POST", "/v1/sync/gc/storage", [&s](const HttpRequest& r) { return gcStorage(s, r); });
}

}  // namespace murkle::server
