#pragma once
// Every request and response record exchanged with the API server, with its JSON
// form. Shared by the client and the reference server, so both sides encode and
// decode exactly the same way.
//
// Encoding: keys in field order; fields marked "omitted when empty" are left out
// when empty/zero/false. Byte fields stay in the base64 text they travel as.
// Decoding: unknown keys are ignored, missing or null keys leave the field empty;
// a present UUID or time that does not parse fails the whole record, and so does a
// present key of the wrong JSON type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "base/uuid.h"

namespace murkle::api {

// ---- request records ----

struct RegisterReq {
  std::string email;
  std::string passwordHash;  // login hash string
};

struct AuthorizeSetupReq {
  std::string email;
  std::string authHash;  // login proof, base64
};

struct FetchMasterKeyReq {
  std::string email;
  std::string authSecret;  // base64
  std::string totpCode;    // omitted when empty
};

struct RecoveryBeginReq {
  std::string email;
  std::string codeHash;  // base64
};

struct EnrollReq {
  std::string email;            // omitted when empty
  std::string deviceName;
  std::string publicKey;        // base64 of the Ed25519 public key
  std::string enrollmentToken;  // omitted when empty
  std::string wrapPublicKey;    // base64 of the X25519 public key, omitted when empty
  std::string authSecret;       // base64, omitted when empty
  std::string totpCode;         // omitted when empty
  std::string mode;             // "coordinated" or "independent", omitted when empty
};

struct ApproveDeviceReq {
  std::string wrappedMasterKey;  // base64 of the sealed box
  std::string wrapPublicKey;     // as received from the pending device
};

struct SpaceWrapUpdateWire {
  std::string spaceId;
  std::string wrappedMasterKey;
  std::string masterKeySalt;
  std::string authVerifier;
};

struct ChangePasswordReq {
  std::string email;
  std::string authSecret;
  std::string wrappedMasterKey;
  std::string masterKeySalt;
  std::string authVerifier;
  std::string passwordHash;                     // omitted when empty
  std::string passwordBind;                     // omitted when empty
  std::string totpCode;                         // omitted when empty
  std::vector<SpaceWrapUpdateWire> spaceWraps;  // omitted when empty
};

struct RecordFileReq {
  std::string encryptedPath;      // base64
  std::string pathHash;           // base64
  std::string checksum;           // hex
  std::string encryptedChecksum;  // hex
  int64_t sizeBytes = 0;
  std::string storageKey;
  std::string baseChecksum;       // omitted when empty
  bool isConflictCopy = false;    // omitted when false
};

struct CheckpointReq {
  Time syncedAt;
};

struct SetMasterKeyReq {
  std::string email;
  std::string wrappedMasterKey;
  std::string masterKeySalt;
  std::string authVerifier;
  std::string setupToken;
};

struct SetSpaceMasterKeyReq {
  std::string wrappedMasterKey;
  std::string masterKeySalt;
  std::string authVerifier;
};

struct RecoveryCodeWire {
  std::string codeHash;          // base64
  std::string wrappedMasterKey;  // base64
};

struct UploadRecoveryReq {
  std::string email;
  std::vector<RecoveryCodeWire> codes;
  std::string authSecret;
};

struct StageSpaceRewrapReq {
  std::string email;
  std::string authSecret;
  std::string totpCode;  // omitted when empty
  std::string wrappedMasterKey;
  std::string masterKeySalt;
  std::string authVerifier;
  std::string passwordHash;  // omitted when empty
  std::string passwordBind;
};

struct RecoveryCompleteReq {
  std::string email;
  std::string codeHash;
  std::string wrappedMasterKey;
  std::string masterKeySalt;
  std::string authVerifier;
  std::string passwordHash;  // omitted when empty
  std::vector<RecoveryCodeWire> recoveryCodes;
};

// ---- response records ----

struct RegisterResp {
  Uuid userId;
  std::string email;
  std::string plan;
  Time createdAt;
};

struct LoginKDFResp {
  std::string kdf;
  uint32_t memoryKib = 0;
  uint32_t iterations = 0;
  uint8_t parallelism = 0;
  std::string salt;  // base64
};

struct AuthorizeSetupResp {
  std::string setupToken;
  int64_t expiresIn = 0;  // seconds
};

struct GetSaltResp {
  std::string masterKeySalt;
};

struct GetMasterKeyResp {
  std::string wrappedMasterKey;
  std::string masterKeySalt;
};

struct RecoveryBeginResp {
  std::string wrappedMasterKey;
};

struct EnrollResp {
  Uuid deviceId;
  std::string status;
  std::string mode;
  Uuid spaceId;
};

struct DeviceStatusResp {
  Uuid deviceId;
  std::string status;  // "pending", "active", "revoked", …
  std::string wrapPublicKey;
  std::string wrappedMasterKey;
};

struct EnrollmentTokenResp {
  std::string enrollmentToken;
  int64_t expiresIn = 0;
};

struct AccountUser {
  Uuid id;
  std::string email;
  std::string plan;
  std::string status;
  Time createdAt;
};

struct AccountStorage {
  int64_t usedBytes = 0;
};

struct AccountDevice {
  Uuid id;
  std::string name;
  std::string status;
  std::optional<Time> lastSeenAt;  // absent when unknown
  Time createdAt;
};

struct AccountMeResp {
  AccountUser user;
  AccountStorage storage;
  std::vector<AccountDevice> devices;
};

struct GcStorageResp {
  int64_t deleted = 0;
  int64_t remaining = 0;
};

struct PresignUploadResp {
  std::string uploadUrl;
  std::string storageKey;
  int64_t expiresIn = 0;
};

struct PresignDownloadResp {
  std::string downloadUrl;
  int64_t expiresIn = 0;
};

struct RecordFileResp {
  Uuid fileId;
  std::string encryptedPath;
  std::string pathHash;
  Time updatedAt;
};

struct DeltaFile {
  Uuid fileId;
  std::string encryptedPath;
  std::string pathHash;
  std::string checksum;
  std::string encryptedChecksum;
  int64_t sizeBytes = 0;
  std::string storageKey;
  bool isDeleted = false;
  bool isConflictCopy = false;
  std::string conflictSourceDeviceId;  // absent when empty
  Time updatedAt;
};

struct DeltaResp {
  std::vector<DeltaFile> files;
  std::string checkpoint;
  std::string cursor;  // empty (and left out) on the last page
};

// ---- JSON forms ----

#define MURKLE_API_RECORD(X)        \
  Json toJson(const X& v);          \
  void fromJson(const Json& j, X& v);

MURKLE_API_RECORD(RegisterReq)
MURKLE_API_RECORD(AuthorizeSetupReq)
MURKLE_API_RECORD(FetchMasterKeyReq)
MURKLE_API_RECORD(RecoveryBeginReq)
MURKLE_API_RECORD(EnrollReq)
MURKLE_API_RECORD(ApproveDeviceReq)
MURKLE_API_RECORD(SpaceWrapUpdateWire)
MURKLE_API_RECORD(ChangePasswordReq)
MURKLE_API_RECORD(RecordFileReq)
MURKLE_API_RECORD(CheckpointReq)
MURKLE_API_RECORD(SetMasterKeyReq)
MURKLE_API_RECORD(SetSpaceMasterKeyReq)
MURKLE_API_RECORD(RecoveryCodeWire)
MURKLE_API_RECORD(UploadRecoveryReq)
MURKLE_API_RECORD(StageSpaceRewrapReq)
MURKLE_API_RECORD(RecoveryCompleteReq)

MURKLE_API_RECORD(RegisterResp)
MURKLE_API_RECORD(LoginKDFResp)
MURKLE_API_RECORD(AuthorizeSetupResp)
MURKLE_API_RECORD(GetSaltResp)
MURKLE_API_RECORD(GetMasterKeyResp)
MURKLE_API_RECORD(RecoveryBeginResp)
MURKLE_API_RECORD(EnrollResp)
MURKLE_API_RECORD(DeviceStatusResp)
MURKLE_API_RECORD(EnrollmentTokenResp)
MURKLE_API_RECORD(AccountUser)
MURKLE_API_RECORD(AccountStorage)
MURKLE_API_RECORD(AccountDevice)
MURKLE_API_RECORD(AccountMeResp)
MURKLE_API_RECORD(GcStorageResp)
MURKLE_API_RECORD(PresignUploadResp)
MURKLE_API_RECORD(PresignDownloadResp)
MURKLE_API_RECORD(RecordFileResp)
MURKLE_API_RECORD(DeltaFile)
MURKLE_API_RECORD(DeltaResp)

#undef MURKLE_API_RECORD

// Decodes a record from a parsed JSON value: fromJsonAs<EnrollReq>(j).
template <class T>
T fromJsonAs(const Json& j) {
  T v{};
  fromJson(j, v);
  return v;
}

// Parses text as one JSON value and decodes it into a record. Empty text fails
// with "unexpected end of JSON input"; a non-object value fails; null reads as {}.
template <class T>
T decodeRecord(std::string_view text) {
  return fromJsonAs<T>(parseJsonObject(text));
}

// Compact JSON text of a record, as request and response bodies carry it.
template <class T>
std::string encodeRecord(const T& v) {
  return dumpCompact(toJson(v));
}

}  // namespace murkle::api
