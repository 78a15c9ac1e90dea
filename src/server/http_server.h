#pragma once
// The HTTP layer of the API: routing, a request id per request, the 1 MiB body
// limit, and the JSON error body. Handlers throw api::ApiError for answers other than success;
// anything else they throw becomes a 500 with code "INTERNAL" (logged with the
// request id, never shown to the client).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "base/json.h"

namespace murkle::server {

inline constexpr size_t kMaxJsonBody = 1u << 20;

struct HttpRequest {
  std::string method;
  std::string target;  // the request URI exactly as received
  std::string path;    // decoded path
  std::string body;
  std::string requestId;
  std::vector<std::string> matches;  // groups of the route pattern
  std::map<std::string, std::string> headers;  // names lower-cased
  std::multimap<std::string, std::string> params;

  // Header value by case-insensitive name, or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of a query parameter, or "" when absent.
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";

  static HttpReply json(const Json& j, int status = 200);
  static HttpReply noContent() { return HttpReply{204, {}, {}}; }
};

using Handler = std::function<HttpReply(const HttpRequest&)>;

struct HttpOptions {
  int threads = 16;
};

class HttpServer {
 public:
  explicit HttpServer(HttpOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // pattern is an ECMAScript regular expression over the decoded path.
  void route(const std::string& method, const std::string& pattern, Handler h);

  // Binds the socket; port 0 picks a free port. Returns the bound port.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 4xx/5xx body with a request id: {"error":{...},"current"?}.
std::string errorBody(const api::ApiError& e, const std::string& requestId);

// Shorthand for the errors handlers throw.
[[noreturn]] void fail(int status, std::string code, std::string message);

}  // namespace murkle::server
