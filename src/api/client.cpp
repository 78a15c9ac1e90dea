/*
 * Implements the client's JSON transport over libcurl. A request is built from the base URL, path
 * and an optional JSON body. It can be signed with the device's Ed25519 key over a canonical
 * string of method, request URI, timestamp, nonce and body hash. send caps the answer size, turns
 * a non-2xx status into an ApiError and parses a 2xx body as JSON. Header lookups ignore case, and
 * setHeader replaces a header instead of adding a second one. The private key is zeroed on a size
 * mismatch and when the Client is destroyed.
 */
#include "api/client.h"

#include <strings.h>

#include <ctime>

#include "api/curl_easy.h"
#include "base/encoding.h"
#include "base/error.h"
#include "crypto/primitives.h"

namespace murkle::api {

namespace {

// Timeout for the whole exchange of one JSON request, in seconds, passed to CURLOPT_TIMEOUT.
constexpr long kJsonExchangeSeconds = 60;

bool sameHeaderName(std::string_view a, std::string_view b) {
  // The sizes are compared first, so strncasecmp reads the same number of bytes from both names.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct ResponseBuffer {
  std::string body;
  bool overflow = false;
};

size_t collectResponse(char* data, size_t size, size_t count, void* user) {
  auto* buf = static_cast<ResponseBuffer*>(user);
  size_t n = size * count;
  // Checked before appending, so the buffer never grows past kMaxResponseBytes (16 MiB). Returning
  // a count other than n makes libcurl stop the transfer, and send then reports the size error.
  if (buf->body.size() + n > kMaxResponseBytes) {
    buf->overflow = true;
    return 0;  // aborts the transfer
  }
  buf->body.append(data, n);
  return n;
}

}  // namespace

std::string canonicalRequestString(std::string_view method, std::string_view requestURI,
                                   std::string_view timestamp, std::string_view nonce,
                                   std::string_view bodyHashHex) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", method, requestURI, timestamp, nonce, bodyHashHex);
}

// 16 bytes encode to 22 URL-safe characters without padding.
std::string newNonce() { return base64URLNoPad(crypto::randomBytes(16)); }

std::string requestURIOf(const std::string& url) {
  return detail::requestURIOf(detail::parseUrl(url).get());
}

void Request::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (sameHeaderName(k, name)) {
      // The stored name takes the new spelling, so the header goes out exactly as it was last set.
      k = std::string(name);
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameHeaderName(k, name)) return &v;
  }
  return nullptr;
}

Client::Client(std::string_view baseURL, Uuid deviceID, Bytes privKey)
    : deviceID_(deviceID), privKey_(std::move(privKey)) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  baseURL_ = std::string(baseURL);
  // An empty key is allowed, for a client that only sends unsigned requests. A key of any other
  // wrong length is zeroed before the throw.
  if (!privKey_.empty() && privKey_.size() != crypto::kEd25519SecretKeySize) {
    size_t got = privKey_.size();
    secureZero(privKey_);
    throw errorf("device key has {} bytes, want {}", got, crypto::kEd25519SecretKeySize);
  }
}

Client::~Client() { secureZero(privKey_); }

bool Client::canSign() const {
  // Both parts are checked, so an id without its key, or a key before enrollment, cannot sign.
  return !deviceID_.isNil() && privKey_.size() == crypto::kEd25519SecretKeySize;
}

Request Client::prepareRequest(std::string_view method, std::string_view path,
                               const Json* request) const {
  Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (request) {
    req.body = dumpCompact(*request);
    req.setHeader("Content-Type", "application/json");
  }
  // Computed once here, so signing and sending use the same request URI.
  req.requestURI = wrapErrors(fmt::format("{} {}", method, path),
                              [&] { return requestURIOf(req.url); });
  return req;
}

void Client::signRequest(Request& req) const {
  if (!canSign()) throw Error("sign request: no device ID or device key");
  // Unix time in whole seconds, as decimal text.
  std::string timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string nonce = newNonce();
  // An empty body hashes as the SHA-256 of zero bytes, so bodiless requests are signed the same
  // way.
  std::string bodyHash = crypto::sha256Hex(asBytes(req.body));
  std::string canonical = canonicalRequestString(req.method, req.requestURI, timestamp, nonce, bodyHash);
  Bytes sig = crypto::ed25519Sign(privKey_, asBytes(canonical));
  // setHeader replaces earlier values, so signing the same Request again leaves one set of
  // signature headers.
  req.setHeader(kHeaderDeviceId, deviceID_.str());
  req.setHeader(kHeaderTimestamp, std::move(timestamp));
  req.setHeader(kHeaderNonce, std::move(nonce));
  req.setHeader(kHeaderSignature, base64Std(sig));
}

void Client::doUnsigned(std::string_view method, std::string_view path, const Json* request,
                        Json* response) const {
  send(prepareRequest(method, path, request), path, response);
}

void Client::doSigned(std::string_view method, std::string_view path, const Json* request,
                      Json* response) const {
  Request req = prepareRequest(method, path, request);
  wrapErrors(fmt::format("{} {}", method, path), [&] { signRequest(req); });
  send(req, path, response);
}

void Client::send(const Request& req, std::string_view path, Json* response) const {
  std::string context = fmt::format("{} {}", req.method, path);
  detail::CurlUrl url = wrapErrors(context, [&] { return detail::parseUrl(req.url); });
  detail::EasyHandle easy;
  CURL* h = easy.get();
  detail::HeaderList headers;
  // An empty value such as "Accept:" tells libcurl to drop a header it would add by default.
  // Dropping Expect avoids the 100-continue wait before a body is sent.
  headers.add("Accept:");
  headers.add("Expect:");
  for (const auto& [name, value] : req.headers) headers.add(name + ": " + value);
  // libcurl's default Content-Type is suppressed only when the request set none of its own.
  if (!req.header("Content-Type")) headers.add("Content-Type:");

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  // A bodiless GET takes libcurl's plain GET path; every other method is sent as a custom verb.
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // POST and PUT always get an explicit body size, 0 when the body is empty, so a Content-Length
    // is sent.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kJsonExchangeSeconds);
  ResponseBuffer buf;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectResponse);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &buf);

  CURLcode rc = easy.perform();
  // Overflow is checked before rc, because the aborted write also makes perform fail, with a less
  // specific error.
  if (buf.overflow) {
    throw errorf("{}: response body larger than {} bytes", context, kMaxResponseBytes);
  }
  if (rc != CURLE_OK) throw Error::wrap(context, Error(easy.errorText(rc)));
  long status = easy.status();
  // Any status outside 200..299, including 3xx, becomes an ApiError built from the body.
  if (status < 200 || status > 299) throw parseAPIError(static_cast<int>(status), buf.body);
  // A 2xx body that is not JSON throws the decoder's error. Without a response pointer, the body
  // is ignored.
  if (response) *response = parseJson(buf.body);
}

}  // namespace murkle::api
