/*
 * Converts each API request record to a JSON object and back, one toJson/fromJson pair per record
 * type, each pair using the same snake_case key for each field. toJson starts from an empty object
 * and assigns required fields directly. Optional fields go through putNonEmpty or putTrue, and
 * nested record lists go through putList. fromJson calls requireObject first, then fills every
 * field of v with a typed getter from the detail namespace, reading optional keys the same way as
 * required ones. Renaming a key in one half of a pair without the other breaks round-tripping for
 * that field.
 */
#include "api/record_fields.h"

namespace murkle::api {

using namespace detail;

// ---- requests ----

Json toJson(const RegisterReq& v) {
  // Starting from Json::object() means the result is an object even before any key is set, so it
  // always has a shape fromJson's requireObject can accept.
  Json j = Json::object();
  j["email"] = v.email;
  j["password_hash"] = v.passwordHash;
  return j;
}
void fromJson(const Json& j, RegisterReq& v) {
  // The shape check runs before any field of v is assigned, so a non-object input is refused
  // before v is touched.
  requireObject(j);
  v.email = getString(j, "email");
  v.passwordHash = getString(j, "password_hash");
}

Json toJson(const AuthorizeSetupReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  j["auth_hash"] = v.authHash;
  return j;
}
void fromJson(const Json& j, AuthorizeSetupReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.authHash = getString(j, "auth_hash");
}

Json toJson(const FetchMasterKeyReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  j["auth_secret"] = v.authSecret;
  // Only totp_code is conditional here; email and auth_secret are written on every call.
  putNonEmpty(j, "totp_code", v.totpCode);
  return j;
}
void fromJson(const Json& j, FetchMasterKeyReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.authSecret = getString(j, "auth_secret");
  // Read with the same getString used for required keys, so how an omitted totp_code is treated is
  // decided entirely inside getString.
  v.totpCode = getString(j, "totp_code");
}

Json toJson(const RecoveryBeginReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  j["code_hash"] = v.codeHash;
  return j;
}
void fromJson(const Json& j, RecoveryBeginReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.codeHash = getString(j, "code_hash");
}

Json toJson(const EnrollReq& v) {
  Json j = Json::object();
  // Only device_name and public_key are assigned unconditionally in this record. The other six
  // keys, email among them, go through putNonEmpty.
  putNonEmpty(j, "email", v.email);
  j["device_name"] = v.deviceName;
  j["public_key"] = v.publicKey;
  putNonEmpty(j, "enrollment_token", v.enrollmentToken);
  putNonEmpty(j, "wrap_public_key", v.wrapPublicKey);
  putNonEmpty(j, "auth_secret", v.authSecret);
  putNonEmpty(j, "totp_code", v.totpCode);
  putNonEmpty(j, "mode", v.mode);
  return j;
}
void fromJson(const Json& j, EnrollReq& v) {
  requireObject(j);
  // All eight keys are read identically, regardless of which of them toJson may have left out.
  v.email = getString(j, "email");
  v.deviceName = getString(j, "device_name");
  v.publicKey = getString(j, "public_key");
  v.enrollmentToken = getString(j, "enrollment_token");
  v.wrapPublicKey = getString(j, "wrap_public_key");
  v.authSecret = getString(j, "auth_secret");
  v.totpCode = getString(j, "totp_code");
  v.mode = getString(j, "mode");
}

Json toJson(const ApproveDeviceReq& v) {
  Json j = Json::object();
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["wrap_public_key"] = v.wrapPublicKey;
  return j;
}
void fromJson(const Json& j, ApproveDeviceReq& v) {
  requireObject(j);
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.wrapPublicKey = getString(j, "wrap_public_key");
}

// This record is the element type of ChangePasswordReq's space_wraps list, and each element always
// carries all four of these keys.
Json toJson(const SpaceWrapUpdateWire& v) {
  Json j = Json::object();
  j["space_id"] = v.spaceId;
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["master_key_salt"] = v.masterKeySalt;
  j["auth_verifier"] = v.authVerifier;
  return j;
}
void fromJson(const Json& j, SpaceWrapUpdateWire& v) {
  requireObject(j);
  v.spaceId = getString(j, "space_id");
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.masterKeySalt = getString(j, "master_key_salt");
  v.authVerifier = getString(j, "auth_verifier");
}

Json toJson(const ChangePasswordReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  j["auth_secret"] = v.authSecret;
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["master_key_salt"] = v.masterKeySalt;
  j["auth_verifier"] = v.authVerifier;
  // The three optional fields follow the five that are always written. Key order in the object
  // does not matter to fromJson, which looks keys up by name.
  putNonEmpty(j, "password_hash", v.passwordHash);
  putNonEmpty(j, "password_bind", v.passwordBind);
  putNonEmpty(j, "totp_code", v.totpCode);
  // The emptiness test leaves the key out altogether. With two wraps, space_wraps holds putList's
  // encoding of both elements; with none, the object has no space_wraps key.
  if (!v.spaceWraps.empty()) j["space_wraps"] = putList(v.spaceWraps);
  return j;
}
void fromJson(const Json& j, ChangePasswordReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.authSecret = getString(j, "auth_secret");
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.masterKeySalt = getString(j, "master_key_salt");
  v.authVerifier = getString(j, "auth_verifier");
  v.passwordHash = getString(j, "password_hash");
  v.passwordBind = getString(j, "password_bind");
  v.totpCode = getString(j, "totp_code");
  // The element type is named explicitly because getList is a template. Each element is decoded
  // against the four keys defined by SpaceWrapUpdateWire's pair above.
  v.spaceWraps = getList<SpaceWrapUpdateWire>(j, "space_wraps");
}

Json toJson(const RecordFileReq& v) {
  Json j = Json::object();
  j["encrypted_path"] = v.encryptedPath;
  j["path_hash"] = v.pathHash;
  j["checksum"] = v.checksum;
  j["encrypted_checksum"] = v.encryptedChecksum;
  // size_bytes is written as a JSON number and read back with getInt, not getString.
  j["size_bytes"] = v.sizeBytes;
  j["storage_key"] = v.storageKey;
  putNonEmpty(j, "base_checksum", v.baseChecksum);
  // The boolean goes through putTrue rather than a plain assignment, while fromJson reads it with
  // getBool whatever toJson emitted.
  putTrue(j, "is_conflict_copy", v.isConflictCopy);
  return j;
}
void fromJson(const Json& j, RecordFileReq& v) {
  requireObject(j);
  v.encryptedPath = getString(j, "encrypted_path");
  v.pathHash = getString(j, "path_hash");
  v.checksum = getString(j, "checksum");
  v.encryptedChecksum = getString(j, "encrypted_checksum");
  v.sizeBytes = getInt(j, "size_bytes");
  v.storageKey = getString(j, "storage_key");
  v.baseChecksum = getString(j, "base_checksum");
  v.isConflictCopy = getBool(j, "is_conflict_copy");
}

Json toJson(const CheckpointReq& v) {
  Json j = Json::object();
  // The timestamp travels as text from rfc3339Nano, and fromJson turns it back with getTime, so
  // both sides must agree on that text form.
  j["synced_at"] = v.syncedAt.rfc3339Nano();
  return j;
}
void fromJson(const Json& j, CheckpointReq& v) {
  requireObject(j);
  v.syncedAt = getTime(j, "synced_at");
}

Json toJson(const SetMasterKeyReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["master_key_salt"] = v.masterKeySalt;
  j["auth_verifier"] = v.authVerifier;
  j["setup_token"] = v.setupToken;
  return j;
}
void fromJson(const Json& j, SetMasterKeyReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.masterKeySalt = getString(j, "master_key_salt");
  v.authVerifier = getString(j, "auth_verifier");
  v.setupToken = getString(j, "setup_token");
}

Json toJson(const SetSpaceMasterKeyReq& v) {
  Json j = Json::object();
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["master_key_salt"] = v.masterKeySalt;
  j["auth_verifier"] = v.authVerifier;
  return j;
}
void fromJson(const Json& j, SetSpaceMasterKeyReq& v) {
  requireObject(j);
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.masterKeySalt = getString(j, "master_key_salt");
  v.authVerifier = getString(j, "auth_verifier");
}

Json toJson(const RecoveryCodeWire& v) {
  Json j = Json::object();
  j["code_hash"] = v.codeHash;
  j["wrapped_master_key"] = v.wrappedMasterKey;
  return j;
}
void fromJson(const Json& j, RecoveryCodeWire& v) {
  requireObject(j);
  v.codeHash = getString(j, "code_hash");
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
}

Json toJson(const UploadRecoveryReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  // codes is written on every call, even for an empty vector, unlike space_wraps in
  // ChangePasswordReq, which is dropped when empty.
  j["codes"] = putList(v.codes);
  j["auth_secret"] = v.authSecret;
  return j;
}
void fromJson(const Json& j, UploadRecoveryReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.codes = getList<RecoveryCodeWire>(j, "codes");
  v.authSecret = getString(j, "auth_secret");
}

Json toJson(const StageSpaceRewrapReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  j["auth_secret"] = v.authSecret;
  putNonEmpty(j, "totp_code", v.totpCode);
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["master_key_salt"] = v.masterKeySalt;
  j["auth_verifier"] = v.authVerifier;
  putNonEmpty(j, "password_hash", v.passwordHash);
  // Here password_bind is assigned directly, so the key is present on every call.
  // ChangePasswordReq instead passes the same field to putNonEmpty.
  j["password_bind"] = v.passwordBind;
  return j;
}
void fromJson(const Json& j, StageSpaceRewrapReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.authSecret = getString(j, "auth_secret");
  v.totpCode = getString(j, "totp_code");
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.masterKeySalt = getString(j, "master_key_salt");
  v.authVerifier = getString(j, "auth_verifier");
  v.passwordHash = getString(j, "password_hash");
  v.passwordBind = getString(j, "password_bind");
}

Json toJson(const RecoveryCompleteReq& v) {
  Json j = Json::object();
  j["email"] = v.email;
  j["code_hash"] = v.codeHash;
  j["wrapped_master_key"] = v.wrappedMasterKey;
  j["master_key_salt"] = v.masterKeySalt;
  j["auth_verifier"] = v.authVerifier;
  putNonEmpty(j, "password_hash", v.passwordHash);
  // recovery_codes is always present, and its elements use the same RecoveryCodeWire pair as
  // UploadRecoveryReq's codes list.
  j["recovery_codes"] = putList(v.recoveryCodes);
  return j;
}
void fromJson(const Json& j, RecoveryCompleteReq& v) {
  requireObject(j);
  v.email = getString(j, "email");
  v.codeHash = getString(j, "code_hash");
  v.wrappedMasterKey = getString(j, "wrapped_master_key");
  v.masterKeySalt = getString(j, "master_key_salt");
  v.authVerifier = getString(j, "auth_verifier");
  v.passwordHash = getString(j, "password_hash");
  v.recoveryCodes = getList<RecoveryCodeWire>(j, "recovery_codes");
}

}  // namespace murkle::api
