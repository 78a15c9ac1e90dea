/*
 * Converts each API response record to a JSON object and back, one toJson/fromJson pair per record
 * type, each pair using the same snake_case key for each field. UUID fields are written as their
 * str() text and read with getUuid, and timestamps are written with rfc3339Nano and read with
 * getTime or getOptTime. Records that nest others (AccountMeResp, DeltaResp) call the inner
 * records' toJson directly or through putList, and decode them with getObject plus fromJson or
 * with getList. Each fromJson calls requireObject before filling v, and optional values are
 * written only when set or non-empty.
 */
#include "api/record_fields.h"

namespace murkle::api {

using namespace detail;

// ---- responses ----

Json toJson(const RegisterResp& v) {
  Json j = Json::object();
  // The id travels as the text from str(), and fromJson restores it with getUuid, so the two must
  // agree on that text form.
  j["user_id"] = v.userId.str();
  j["email"] = v.email;
  j["plan"] = v.plan;
  j["created_at"] = v.createdAt.rfc3339Nano();
  return j;
}
void fromJson(const Json& j, RegisterResp& v) {
  requireObject(j);
  v.userId = getUuid(j, "user_id");
  v.email = getString(j, "email");
  v.plan = getString(j, "plan");
  v.createdAt = getTime(j, "created_at");
}

Json toJson(const LoginKDFResp& v) {
  Json j = Json::object();
  j["kdf"] = v.kdf;
  j["memory_kib"] = v.memoryKib;
  j["iterations"] = v.iterations;
  j["parallelism"] = v.parallelism;
  j["salt"] = v.salt;
  return j;
}
void fromJson(const Json& j, LoginKDFResp& v) {
  requireObject(j);
  v.kdf = getString(j, "kdf");
  // The template argument fixes the target width, and the trailing string is passed as a label
  // naming that width.
  v.memoryKib = getUnsigned<uint32_t>(j, "memory_kib", "uint32");
  v.iterations = getUnsigned<uint32_t>(j, "iterations", "uint32");
  // parallelism narrows to uint8_t, so only 0 to 255 fit. A value of 4 converts as is, while 300
  // cannot be held by the field.
  v.parallelism = getUnsigned<uint8_t>(j, "parallelism", "uint8");
  v.salt = getString(j, "salt");
}

Json toJson(const AuthorizeSetupResp& v) {
  Json j = Json::object();
  j["setup_token"] = v.setupToken;
  j["expires_in"] = v.expiresIn;
  return j;
}
void fromJson(const Json& j, AuthorizeSetupResp& v) {
  requireObject(j);
  v.setupToken = getString(j, "setup_token");
  // expires_in is written as a number and read with getInt. The same key and getter appear in
  // EnrollmentTokenResp and both presign responses.
  v.expiresIn = getInt(j, "expires_in");
}

Json toJson(const GetSaltResp& v) {
  Json j = Json::object();
  j["master_key_salt"] = v.masterKeySalt;
  return j;
}
void fromJson(const Json& j, GetSaltResp& v) {
  requireObject(j);
  v.masterKeySalt = getString(j, "master_key_salt");
}

Json toJson(const GetMasterKeyResp& v) {
  Json j = Json::object();
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["master_key_salt"] = v.masterKeySalt;
  return j;
}
void fromJson(const Json& j, GetMasterKeyResp& v) {
  requireObject(j);
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.masterKeySalt = getString(j, "master_key_salt");
}

Json toJson(const RecoveryBeginResp& v) {
  Json j = Json::object();
  j["wrapped_master_key"] = v.wrappedMasterKey;
  return j;
}
void fromJson(const Json& j, RecoveryBeginResp& v) {
  requireObject(j);
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
}

Json toJson(const EnrollResp& v) {
  Json j = Json::object();
  j["device_id"] = v.deviceId.str();
  j["status"] = v.status;
  j["mode"] = v.mode;
  // Both UUIDs are written as text, so the space_id key is present on every call whatever spaceId
  // holds.
  j["space_id"] = v.spaceId.str();
  return j;
}
void fromJson(const Json& j, EnrollResp& v) {
  requireObject(j);
  v.deviceId = getUuid(j, "device_id");
  v.status = getString(j, "status");
  v.mode = getString(j, "mode");
  v.spaceId = getUuid(j, "space_id");
}

Json toJson(const DeviceStatusResp& v) {
  Json j = Json::object();
  j["device_id"] = v.deviceId.str();
  j["status"] = v.status;
  j["wrap_public_key"] = v.wrapPublicKey;
  j["wrapped_master_key"] = v.wrappedMasterKey;
  return j;
}
void fromJson(const Json& j, DeviceStatusResp& v) {
  requireObject(j);
  v.deviceId = getUuid(j, "device_id");
  v.status = getString(j, "status");
  v.wrapPublicKey = getString(j, "wrap_public_key");
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
}

Json toJson(const EnrollmentTokenResp& v) {
  Json j = Json::object();
  j["enrollment_token"] = v.enrollmentToken;
  j["expires_in"] = v.expiresIn;
  return j;
}
void fromJson(const Json& j, EnrollmentTokenResp& v) {
  requireObject(j);
  v.enrollmentToken = getString(j, "enrollment_token");
  v.expiresIn = getInt(j, "expires_in");
}

Json toJson(const AccountUser& v) {
  Json j = Json::object();
  j["id"] = v.id.str();
  j["email"] = v.email;
  j["plan"] = v.plan;
  j["status"] = v.status;
  j["created_at"] = v.createdAt.rfc3339Nano();
  return j;
}
void fromJson(const Json& j, AccountUser& v) {
  requireObject(j);
  v.id = getUuid(j, "id");
  v.email = getString(j, "email");
  v.plan = getString(j, "plan");
  v.status = getString(j, "status");
  v.createdAt = getTime(j, "created_at");
}

Json toJson(const AccountStorage& v) {
  Json j = Json::object();
  j["used_bytes"] = v.usedBytes;
  return j;
}
void fromJson(const Json& j, AccountStorage& v) {
  requireObject(j);
  v.usedBytes = getInt(j, "used_bytes");
}

Json toJson(const AccountDevice& v) {
  Json j = Json::object();
  j["id"] = v.id.str();
  j["name"] = v.name;
  j["status"] = v.status;
  // The key appears only when lastSeenAt holds a value. An unset device gives four keys (id, name,
  // status, created_at), and a seen device gives five.
  if (v.lastSeenAt) j["last_seen_at"] = v.lastSeenAt->rfc3339Nano();
  j["created_at"] = v.createdAt.rfc3339Nano();
  return j;
}
void fromJson(const Json& j, AccountDevice& v) {
  requireObject(j);
  v.id = getUuid(j, "id");
  v.name = getString(j, "name");
  v.status = getString(j, "status");
  // getOptTime is the optional counterpart of getTime, matching the conditional write in toJson.
  v.lastSeenAt = getOptTime(j, "last_seen_at");
  v.createdAt = getTime(j, "created_at");
}

Json toJson(const AccountMeResp& v) {
  Json j = Json::object();
  // Nested records are embedded as objects produced by their own toJson, and devices as a putList
  // of AccountDevice.
  j["user"] = toJson(v.user);
  j["storage"] = toJson(v.storage);
  j["devices"] = putList(v.devices);
  return j;
}
void fromJson(const Json& j, AccountMeResp& v) {
  requireObject(j);
  // getObject extracts each nested object, which the matching fromJson overload then fills in
  // place in v's member.
  fromJson(getObject(j, "user"), v.user);
  fromJson(getObject(j, "storage"), v.storage);
  v.devices = getList<AccountDevice>(j, "devices");
}

Json toJson(const GcStorageResp& v) {
  Json j = Json::object();
  j["deleted"] = v.deleted;
  j["remaining"] = v.remaining;
  return j;
}
void fromJson(const Json& j, GcStorageResp& v) {
  requireObject(j);
  v.deleted = getInt(j, "deleted");
  v.remaining = getInt(j, "remaining");
}

Json toJson(const PresignUploadResp& v) {
  Json j = Json::object();
  j["upload_url"] = v.uploadUrl;
  j["storage_key"] = v.storageKey;
  j["expires_in"] = v.expiresIn;
  return j;
}
void fromJson(const Json& j, PresignUploadResp& v) {
  requireObject(j);
  v.uploadUrl = getString(j, "upload_url");
  v.storageKey = getString(j, "storage_key");
  v.expiresIn = getInt(j, "expires_in");
}

Json toJson(const PresignDownloadResp& v) {
  Json j = Json::object();
  j["download_url"] = v.downloadUrl;
  j["expires_in"] = v.expiresIn;
  return j;
}
void fromJson(const Json& j, PresignDownloadResp& v) {
  requireObject(j);
  v.downloadUrl = getString(j, "download_url");
  v.expiresIn = getInt(j, "expires_in");
}

Json toJson(const RecordFileResp& v) {
  Json j = Json::object();
  j["file_id"] = v.fileId.str();
  j["encrypted_path"] = v.encryptedPath;
  j["path_hash"] = v.pathHash;
  j["updated_at"] = v.updatedAt.rfc3339Nano();
  return j;
}
void fromJson(const Json& j, RecordFileResp& v) {
  requireObject(j);
  v.fileId = getUuid(j, "file_id");
  v.encryptedPath = getString(j, "encrypted_path");
  v.pathHash = getString(j, "path_hash");
  v.updatedAt = getTime(j, "updated_at");
}

Json toJson(const DeltaFile& v) {
  Json j = Json::object();
  j["file_id"] = v.fileId.str();
  j["encrypted_path"] = v.encryptedPath;
  j["path_hash"] = v.pathHash;
  j["checksum"] = v.checksum;
  j["encrypted_checksum"] = v.encryptedChecksum;
  j["size_bytes"] = v.sizeBytes;
  j["storage_key"] = v.storageKey;
  // Unlike RecordFileReq, which uses putTrue for its conflict flag, DeltaFile writes both booleans
  // on every call.
  j["is_deleted"] = v.isDeleted;
  j["is_conflict_copy"] = v.isConflictCopy;
  // conflict_source_device_id is kept as a plain string, not a UUID, and is written only through
  // putNonEmpty.
  putNonEmpty(j, "conflict_source_device_id", v.conflictSourceDeviceId);
  j["updated_at"] = v.updatedAt.rfc3339Nano();
  return j;
}
void fromJson(const Json& j, DeltaFile& v) {
  requireObject(j);
  v.fileId = getUuid(j, "file_id");
  v.encryptedPath = getString(j, "encrypted_path");
  v.pathHash = getString(j, "path_hash");
  v.checksum = getString(j, "checksum");
  v.encryptedChecksum = getString(j, "encrypted_checksum");
  v.sizeBytes = getInt(j, "size_bytes");
  v.storageKey = getString(j, "storage_key");
  v.isDeleted = getBool(j, "is_deleted");
  v.isConflictCopy = getBool(j, "is_conflict_copy");
  // Read with getString, the same as keys that are always written.
  v.conflictSourceDeviceId = getString(j, "conflict_source_device_id");
  v.updatedAt = getTime(j, "updated_at");
}

Json toJson(const DeltaResp& v) {
  Json j = Json::object();
  j["files"] = putList(v.files);
  // checkpoint is always written as a string, while cursor is optional and goes through
  // putNonEmpty.
  j["checkpoint"] = v.checkpoint;
  putNonEmpty(j, "cursor", v.cursor);
  return j;
}
void fromJson(const Json& j, DeltaResp& v) {
  requireObject(j);
  v.files = getList<DeltaFile>(j, "files");
  v.checkpoint = getString(j, "checkpoint");
  // cursor is read by getString whether or not toJson emitted it.
  v.cursor = getString(j, "cursor");
}

}  // namespace murkle::api
