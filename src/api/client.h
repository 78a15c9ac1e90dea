#pragma once
// The API client: JSON requests to the server, unsigned or signed with the
// device's Ed25519 key, streamed transfers to and from presigned object URLs, and
// one method per API operation.
//
// A Client holds no mutable state after construction; one Client may be used from
// several threads at once. Failures are thrown as murkle::Error (transport
// failures, decoding failures) or api::ApiError (any non-2xx JSON answer).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/records.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/time.h"
#include "base/uuid.h"

namespace murkle::api {

// Header names of a signed request, in the form the transport writes them. The
// server must match them case-insensitively.
inline constexpr std::string_view kHeaderDeviceId = "X-Device-Id";
inline constexpr std::string_view kHeaderTimestamp = "X-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Signature";

// The most we accept in a JSON answer (success or error body).
inline constexpr size_t kMaxResponseBytes = 16u << 20;

// Five lines joined by "\n", no trailing newline: method, request URI (escaped
// path with any base-URL path part, then "?" and the raw query when present),
// timestamp, nonce, lower-case hex SHA-256 of the body. The server verifies with
// this same function.
std::string canonicalRequestString(std::string_view method, std::string_view requestURI,
                                   std::string_view timestamp, std::string_view nonce,
                                   std::string_view bodyHashHex);

// 16 random bytes in URL-safe base64 without padding (22 characters).
std::string newNonce();

// The request URI of an absolute http(s) URL as the transport sends it on the
// request line. Throws Error when the URL does not parse.
std::string requestURIOf(const std::string& url);

// A prepared JSON request, as signRequest signs it and the transport sends it.
struct Request {
  std::string method;
  std::string url;         // base URL followed by the path and query
  std::string requestURI;  // what the request line carries, see requestURIOf
  std::string body;        // exact body bytes; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;

  void setHeader(std::string_view name, std::string value);  // replaces an earlier value
  const std::string* header(std::string_view name) const;     // case-insensitive
};

// Fills buf with up to max bytes of an upload body; returns 0 at the end. May throw.
using BodyProducer = std::function<size_t(uint8_t* buf, size_t max)>;
// Receives a download body chunk by chunk. May throw to abort the transfer.
using BodySink = std::function<void(ByteView chunk)>;

class Client {
 public:
  // baseURL: trailing "/" characters are removed. deviceID: nil before enrollment.
  // privKey: the 64-byte Ed25519 secret key, or empty when the command has none.
  explicit Client(std::string_view baseURL, Uuid deviceID = Uuid(), Bytes privKey = {});
  ~Client();
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  const std::string& baseURL() const { return baseURL_; }
  const Uuid& deviceID() const { return deviceID_; }
  bool hasPrivKey() const { return !privKey_.empty(); }
  // A non-nil device ID and a 64-byte key: what a signed request needs.
  bool canSign() const;

  // ---- transport ----

  // Sends method + path ("/v1/…", query already escaped) with the request record
  // (or no body) and, on 2xx, parses the answer into *response when it is given.
  // Errors: "METHOD /path: cause" for transport failures, the decoder's error
  // unchanged, or an ApiError for any other status.
  void doUnsigned(std::string_view method, std::string_view path, const Json* request,
                  Json* response) const;
  void doSigned(std::string_view method, std::string_view path, const Json* request,
                Json* response) const;

  // The request doUnsigned/doSigned would send, before signing.
  Request prepareRequest(std::string_view method, std::string_view path, const Json* request) const;
  // Sets X-Device-Id, X-Timestamp, X-Nonce and X-Signature over req.body.
  void signRequest(Request& req) const;

  // PUT of exactly contentLength bytes produced chunk by chunk, with no headers but
  // the content length. An exception of the producer propagates unchanged.
  // Errors: "presigned PUT: cause", "presigned PUT failed: STATUS BODY".
  void putToPresigned(const std::string& url, uint64_t contentLength,
                      const BodyProducer& producer) const;
  void putToPresigned(const std::string& url, ByteView body) const;
  // GET whose 2xx body goes to sink chunk by chunk. An exception of the sink
  // aborts the transfer and propagates unchanged.
  // Errors: "presigned GET: cause", "presigned GET failed: STATUS BODY".
  void getFromPresigned(const std::string& url, const BodySink& sink) const;

  // ---- operations ----
  // Byte-valued arguments are given in the base64 text they travel as.

  RegisterResp Register(const std::string& email, const std::string& loginHash) const;
  LoginKDFResp FetchLoginKDF(const std::string& email) const;
  // Returns the setup token.
  std::string AuthorizeMasterKeySetup(const std::string& email, const std::string& loginProof) const;
  // Returns the master-key salt (base64).
  std::string FetchMasterKeySalt(const std::string& email) const;
  // Signed when canSign(), unsigned otherwise.
  GetMasterKeyResp FetchMasterKey(const std::string& email, const std::string& authSecret,
                                  const std::string& totpCode) const;
  // Returns the master key wrapped under the recovery code (base64).
  std::string RecoveryBegin(const std::string& email, const std::string& codeHash) const;
  EnrollResp Enroll(const std::string& email, const std::string& deviceName,
                    const std::string& publicKey, const std::string& authSecret,
                    const std::string& mode, const std::string& totpCode) const;
  EnrollResp EnrollTrusted(const std::string& deviceName, const std::string& publicKey,
                           const std::string& enrollmentToken,
                           const std::string& wrapPublicKey) const;
  // Refuses without a private key: "device status requires a device signature".
  DeviceStatusResp DeviceStatus(const Uuid& deviceId) const;
  EnrollmentTokenResp IssueEnrollmentToken() const;
  void ApproveDevice(const std::string& sealedMasterKey, const std::string& wrapPublicKey,
                     const Uuid& deviceId) const;
  AccountMeResp AccountMe() const;
  void RevokeDevice(const Uuid& deviceId) const;
  void ChangePassword(const ChangePasswordReq& req) const;
  GcStorageResp GcStorage(int64_t limit) const;
  PresignUploadResp PresignUpload(const std::string& filename) const;
  PresignDownloadResp PresignDownload(const std::string& storageKey) const;
  // A 409 ApiError carries the server's version in current().
  RecordFileResp RecordFile(const RecordFileReq& req) const;
  // 404: already gone; 409: the server has a newer version.
  void DeleteFile(const std::string& baseChecksum, const Uuid& fileId) const;
  DeltaResp Delta(const Time& since, const std::string& cursor, int limit) const;
  void Checkpoint(const Time& syncedAt) const;
  void ResetCheckpoint() const;

  // The requests the account commands send directly.
  void SetMasterKey(const SetMasterKeyReq& req) const;             // "MASTER_KEY_EXISTS"
  void SetSpaceMasterKey(const SetSpaceMasterKeyReq& req) const;   // signed
  void UploadRecoveryCodes(const UploadRecoveryReq& req) const;
  void StageSpaceRewrap(const StageSpaceRewrapReq& req) const;     // signed
  void RecoveryComplete(const RecoveryCompleteReq& req) const;

 private:
  void send(const Request& req, std::string_view path, Json* response) const;

  std::string baseURL_;
  Uuid deviceID_;
  Bytes privKey_;
};

}  // namespace murkle::api
