/*
 * Builds and serializes the server's error record. parseAPIError turns any status and body into an
 * ApiError without failing on bad input, keeping the code, message, request id and any conflict
 * record. toJson writes the same shape back. apiErrorText gives the text that an ApiError carries
 * as its Error message.
 */
#include "api/api_error.h"

#include <utility>

namespace murkle::api {

std::string_view detail::trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // An empty or all-space body yields an empty view before find_last_not_of is reached.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

namespace {

// A text field of the error object; anything else reads as empty.
std::string textField(const Json& obj, std::string_view key) {
  const Json* v = json::get(obj, key);
  // Missing keys, nulls and numbers all read as empty, so a partly filled record still parses.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string apiErrorText(int status, std::string_view code, std::string_view message,
                         std::string_view requestId) {
  // For example, status 404, code NOT_FOUND, message "no file" and no request id give "api 404
  // NOT_FOUND: no file".
  if (requestId.empty()) return fmt::format("api {} {}: {}", status, code, message);
  return fmt::format("api {} {}: {} (request_id={})", status, code, message, requestId);
}

ApiError::ApiError(int status, std::string code, std::string message, std::string requestId,
                   std::optional<DeltaFile> current)
    : Error(apiErrorText(status, code, message, requestId)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      requestId_(std::move(requestId)),
      current_(std::move(current)) {}

// Copies the whole ApiError, so a clone keeps its status, code and conflict record, not just the
// base Error.
std::shared_ptr<const Error> ApiError::clone() const { return std::make_shared<ApiError>(*this); }

Json toJson(const ApiError& e) {
  Json err = Json::object();
  err["code"] = e.code();
  err["message"] = e.message();
  // request_id is written only when it is non-empty, matching its optional place in the record.
  json::putNonEmpty(err, "request_id", e.requestId());
  Json j = Json::object();
  j["error"] = std::move(err);
  if (e.current()) j["current"] = toJson(*e.current());
  return j;
}

ApiError parseAPIError(int status, std::string_view body) {
  std::string code, message, requestId;
  std::optional<DeltaFile> current;
  try {
    Json j = parseJson(body);
    if (const Json* err = json::get(j, "error"); err && err->is_object()) {
      code = textField(*err, "code");
      message = textField(*err, "message");
      requestId = textField(*err, "request_id");
    }
    if (const Json* cur = json::get(j, "current"); cur && cur->is_object()) {
      try {
        current = fromJsonAs<DeltaFile>(*cur);
      } catch (const std::exception&) {
        // A malformed conflict record is dropped; the status still tells the caller.
      }
    }
  } catch (const std::exception&) {
    // Not JSON (a proxy's page, an empty body): handled below as UNKNOWN.
  }
  // An empty code means no usable code was found. For example, a 502 whose body is "  Bad
  // Gateway\n" becomes code UNKNOWN with message "Bad Gateway". A record with a message but no
  // code also lands here, and its message is replaced by the trimmed body.
  if (code.empty()) {
    code = "UNKNOWN";
    message = std::string(detail::trimSpace(body));
  }
  return ApiError(status, std::move(code), std::move(message), std::move(requestId),
                  std::move(current));
}

}  // namespace murkle::api
