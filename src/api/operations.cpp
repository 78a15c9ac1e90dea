// One method per API operation: method, path, signing and records. Each returns
// the transport's error unchanged.

#include "api/client.h"
#include "api/query.h"
#include "base/error.h"

namespace murkle::api {

namespace {

// Selects which of the client's two transports carries a call; the record and path are the same
// either way.
enum class Auth { Unsigned, Signed };

// Callers pass a null request when the call has no body and a null response when they decode no
// answer.
void call(const Client& c, Auth auth, std::string_view method, std::string_view path,
          const Json* request, Json* response) {
  if (auth == Auth::Signed) {
    c.doSigned(method, path, request, response);
  } else {
    c.doUnsigned(method, path, request, response);
  }
}

// The request defaults to null, so GET calls send no body and carry their parameters only in the
// path; the answer Json starts empty and is decoded into Resp through fromJsonAs.
template <class Resp>
Resp callFor(const Client& c, Auth auth, std::string_view method, std::string_view path,
             const Json* request = nullptr) {
  Json answer;
  call(c, auth, method, path, request, &answer);
  return fromJsonAs<Resp>(answer);
}

// Encodes the record as the body and passes a null response, so nothing in the answer is decoded.
template <class Req>
void sendRecord(const Client& c, Auth auth, std::string_view method, std::string_view path,
          const Req& req) {
  Json body = toJson(req);
  call(c, auth, method, path, &body, nullptr);
}

// Encodes the request record, then decodes the answer as Resp through callFor.
template <class Resp, class Req>
Resp exchange(const Client& c, Auth auth, std::string_view method, std::string_view path,
              const Req& req) {
  Json body = toJson(req);
  return callFor<Resp>(c, auth, method, path, &body);
}

}  // namespace

// The login hash fills the passwordHash field of RegisterReq.
RegisterResp Client::Register(const std::string& email, const std::string& loginHash) const {
  return exchange<RegisterResp>(*this, Auth::Unsigned, "POST", "/v1/account/register",
                                RegisterReq{email, loginHash});
}

LoginKDFResp Client::FetchLoginKDF(const std::string& email) const {
  return callFor<LoginKDFResp>(*this, Auth::Unsigned, "GET",
                               "/v1/auth/kdf?email=" + queryEscape(email));
}

// The login proof fills the authHash field; only setupToken is returned and expiresIn is dropped.
std::string Client::AuthorizeMasterKeySetup(const std::string& email,
                                            const std::string& loginProof) const {
  return exchange<AuthorizeSetupResp>(*this, Auth::Unsigned, "POST",
                                      "/v1/account/master-key/authorize",
                                      AuthorizeSetupReq{email, loginProof})
      .setupToken;
}

std::string Client::FetchMasterKeySalt(const std::string& email) const {
  return callFor<GetSaltResp>(*this, Auth::Unsigned, "GET",
                              "/v1/account/master-key/salt?email=" + queryEscape(email))
      .masterKeySalt;
}

// Signs when canSign() reports it can, otherwise sends the same body unsigned; an empty totpCode
// is left out of the body.
GetMasterKeyResp Client::FetchMasterKey(const std::string& email, const std::string& authSecret,
                                        const std::string& totpCode) const {
  return exchange<GetMasterKeyResp>(*this, canSign() ? Auth::Signed : Auth::Unsigned, "POST",
                                    "/v1/account/master-key/fetch",
                                    FetchMasterKeyReq{email, authSecret, totpCode});
}

std::string Client::RecoveryBegin(const std::string& email, const std::string& codeHash) const {
  return exchange<RecoveryBeginResp>(*this, Auth::Unsigned, "POST", "/v1/auth/recovery/begin",
                                     RecoveryBeginReq{email, codeHash})
      .wrappedMasterKey;
}

// Leaves enrollmentToken and wrapPublicKey empty, so they are omitted from the body; EnrollTrusted
// uses the same endpoint with the opposite set of optional fields.
EnrollResp Client::Enroll(const std::string& email, const std::string& deviceName,
                          const std::string& publicKey, const std::string& authSecret,
                          const std::string& mode, const std::string& totpCode) const {
  EnrollReq req;
  req.email = email;
  req.deviceName = deviceName;
  req.publicKey = publicKey;
  req.authSecret = authSecret;
  req.totpCode = totpCode;
  req.mode = mode;
  return exchange<EnrollResp>(*this, Auth::Unsigned, "POST", "/v1/devices/enroll", req);
}

// Leaves email, authSecret, totpCode and mode empty, so only deviceName, publicKey,
// enrollmentToken and wrapPublicKey travel.
EnrollResp Client::EnrollTrusted(const std::string& deviceName, const std::string& publicKey,
                                 const std::string& enrollmentToken,
                                 const std::string& wrapPublicKey) const {
  EnrollReq req;
  req.deviceName = deviceName;
  req.publicKey = publicKey;
  req.enrollmentToken = enrollmentToken;
  req.wrapPublicKey = wrapPublicKey;
  return exchange<EnrollResp>(*this, Auth::Unsigned, "POST", "/v1/devices/enroll", req);
}

// Unlike the other signed calls here, this throws before any request when hasPrivKey() is false.
DeviceStatusResp Client::DeviceStatus(const Uuid& deviceId) const {
  if (!hasPrivKey()) throw Error("device status requires a device signature");
  return callFor<DeviceStatusResp>(*this, Auth::Signed, "GET",
                                   "/v1/devices/status?device_id=" + queryEscape(deviceId.str()));
}

// A signed POST with no body.
EnrollmentTokenResp Client::IssueEnrollmentToken() const {
  return callFor<EnrollmentTokenResp>(*this, Auth::Signed, "POST", "/v1/devices/enrollment-token");
}

// The device id goes into the path as deviceId.str() without queryEscape; the sealed master key
// fills the wrappedMasterKey field.
void Client::ApproveDevice(const std::string& sealedMasterKey, const std::string& wrapPublicKey,
                           const Uuid& deviceId) const {
  sendRecord(*this, Auth::Signed, "POST", "/v1/devices/" + deviceId.str() + "/approve",
       ApproveDeviceReq{sealedMasterKey, wrapPublicKey});
}

AccountMeResp Client::AccountMe() const {
  return callFor<AccountMeResp>(*this, Auth::Signed, "GET", "/v1/account/me");
}

// DELETE calls go straight to doSigned with neither a body nor an answer.
void Client::RevokeDevice(const Uuid& deviceId) const {
  doSigned("DELETE", "/v1/devices/" + deviceId.str(), nullptr, nullptr);
}

// Sent unsigned; the record itself carries authSecret and an optional totpCode.
void Client::ChangePassword(const ChangePasswordReq& req) const {
  sendRecord(*this, Auth::Unsigned, "POST", "/v1/auth/password/change", req);
}

// The limit is formatted with std::to_string and never checked, so a limit of -1 is sent as
// "limit=-1".
GcStorageResp Client::GcStorage(int64_t limit) const {
  return callFor<GcStorageResp>(*this, Auth::Signed, "POST",
                                "/v1/sync/gc/storage?limit=" + std::to_string(limit));
}

PresignUploadResp Client::PresignUpload(const std::string& filename) const {
  return callFor<PresignUploadResp>(*this, Auth::Signed, "GET",
                                    "/v1/sync/presign/upload?filename=" + queryEscape(filename));
}

PresignDownloadResp Client::PresignDownload(const std::string& storageKey) const {
  return callFor<PresignDownloadResp>(
      *this, Auth::Signed, "GET", "/v1/sync/presign/download?storage_key=" + queryEscape(storageKey));
}

RecordFileResp Client::RecordFile(const RecordFileReq& req) const {
  return exchange<RecordFileResp>(*this, Auth::Signed, "POST", "/v1/sync/file", req);
}

// base_checksum is appended only when non-empty, giving "/v1/sync/file/<id>" or
// "/v1/sync/file/<id>?base_checksum=<escaped>".
void Client::DeleteFile(const std::string& baseChecksum, const Uuid& fileId) const {
  std::string path = "/v1/sync/file/" + fileId.str();
  if (!baseChecksum.empty()) path += "?base_checksum=" + queryEscape(baseChecksum);
  doSigned("DELETE", path, nullptr, nullptr);
}

// With an empty cursor and a limit of 0, the query carries only since; deltaQuery fixes the order
// after, limit, since.
DeltaResp Client::Delta(const Time& since, const std::string& cursor, int limit) const {
  return callFor<DeltaResp>(*this, Auth::Signed, "GET",
                            "/v1/sync/delta?" + deltaQuery(since, cursor, limit));
}

void Client::Checkpoint(const Time& syncedAt) const {
  sendRecord(*this, Auth::Signed, "POST", "/v1/sync/checkpoint", CheckpointReq{syncedAt});
}

// Uses the same path as Checkpoint, but with DELETE and no body.
void Client::ResetCheckpoint() const {
  doSigned("DELETE", "/v1/sync/checkpoint", nullptr, nullptr);
}

// Sent unsigned, like the other account-level calls that carry an email in their record.
void Client::SetMasterKey(const SetMasterKeyReq& req) const {
  sendRecord(*this, Auth::Unsigned, "POST", "/v1/account/master-key", req);
}

void Client::SetSpaceMasterKey(const SetSpaceMasterKeyReq& req) const {
  sendRecord(*this, Auth::Signed, "POST", "/v1/sync/space/master-key", req);
}

void Client::UploadRecoveryCodes(const UploadRecoveryReq& req) const {
  sendRecord(*this, Auth::Unsigned, "POST", "/v1/account/recovery-codes", req);
}

void Client::StageSpaceRewrap(const StageSpaceRewrapReq& req) const {
  sendRecord(*this, Auth::Signed, "POST", "/v1/sync/space/password-rewrap", req);
}

void Client::RecoveryComplete(const RecoveryCompleteReq& req) const {
  sendRecord(*this, Auth::Unsigned, "POST", "/v1/auth/recovery/complete", req);
}

}  // namespace murkle::api
