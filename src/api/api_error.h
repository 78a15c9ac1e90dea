#pragma once
// The server's error record. Any non-2xx answer to a JSON request becomes an
// ApiError; callers find it anywhere in a wrapped chain with find<ApiError>() and
// branch on status() and code(), never on the text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/error.h"
#include "base/json.h"

namespace murkle::api {

class ApiError : public Error {
 public:
  ApiError(int status, std::string code, std::string message, std::string requestId = {},
           std::optional<DeltaFile> current = std::nullopt);

  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& requestId() const { return requestId_; }
  // The server's version of the file, sent with a version conflict.
  const std::optional<DeltaFile>& current() const { return current_; }

  std::shared_ptr<const Error> clone() const override;

 private:
  int status_;
  std::string code_;
  std::string message_;
  std::string requestId_;
  std::optional<DeltaFile> current_;
};

// "api 401 AUTH_FAILED: bad signature (request_id=r1)" or without the request id part.
std::string apiErrorText(int status, std::string_view code, std::string_view message,
                         std::string_view requestId);

// The error body: {"error":{"code","message","request_id"?},"current"?}.
Json toJson(const ApiError& e);

// Builds the error from an HTTP status and the response body. Never fails: a body
// that is not the error record gives code "UNKNOWN" with the trimmed body as message.
ApiError parseAPIError(int status, std::string_view body);

namespace detail {
// Leading and trailing ASCII white space removed, as answer bodies appear in messages.
std::string_view trimSpace(std::string_view s);
}  // namespace detail

}  // namespace murkle::api
