/*
 * Adapts cpp-httplib to the API's own request and reply types. route() wraps each handler so that
 * every request gets a fresh request id, is copied into an HttpRequest, and has its result or
 * thrown error turned into a response. A pre-routing hook refuses bodies from their headers before
 * any handler runs, and the error handler fills in a JSON body for statuses httplib produces
 * itself, such as unmatched routes. The constructor configures the server, bind() must be called
 * before serve(), and stop() ends serving.
 */
#include "server/http_server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include <httplib.h>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/primitives.h"

namespace murkle::server {

namespace {

// Header names are stored and looked up through this, which is what makes header()
// case-insensitive.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Eight random bytes give sixteen lower-case hex digits after "req_".
std::string newRequestId() { return "req_" + hexLower(crypto::randomBytes(8)); }

// httplib puts the whole match at index 0, so copying from index 1 makes matches[0] the route's
// first capture group. For a repeated header name, emplace keeps only the first value, while
// params is a multimap and keeps every value.
HttpRequest convert(const httplib::Request& r, std::string requestId) {
  HttpRequest q;
  q.method = r.method;
  q.target = r.target;
  q.path = r.path;
  q.body = r.body;
  q.requestId = std::move(requestId);
  for (size_t i = 1; i < r.matches.size(); ++i) q.matches.push_back(r.matches[i].str());
  for (const auto& [k, v] : r.headers) q.headers.emplace(lower(k), v);
  for (const auto& [k, v] : r.params) q.params.emplace(k, v);
  return q;
}

// The status comes from the error, and the body carries the request id the client also sees in
// X-Request-Id.
void sendError(httplib::Response& res, const api::ApiError& e, const std::string& requestId) {
  res.status = e.status();
  res.set_content(errorBody(e, requestId), "application/json");
}

// A 204 with an empty body gets no content and no content type; any other reply, even with an
// empty body, gets both.
void apply(httplib::Response& res, HttpReply&& reply) {
  res.status = reply.status;
  if (!reply.body.empty() || reply.status != 204) res.set_content(std::move(reply.body), reply.contentType);
}

// Runs a handler with the error conventions of the API.
template <class Fn>
void guarded(const httplib::Request& req, httplib::Response& res, Fn&& fn) {
  // The id is set as a header before the handler runs, so success and error responses carry the
  // same id.
  std::string requestId = newRequestId();
  res.set_header("X-Request-Id", requestId);
  try {
    apply(res, fn(requestId));
  } catch (const api::ApiError& e) {
    sendError(res, e, requestId);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "murkle-server: %s %s: internal error (request_id=%s): %s\n",
                 req.method.c_str(), req.path.c_str(), requestId.c_str(), e.what());
    sendError(res, api::ApiError(500, "INTERNAL", "internal server error"), requestId);
  }
}

// Returns 0 when the header is absent and -1 when it is not a whole non-negative decimal number;
// "12" gives 12, while "12abc" and "-5" both give -1.
int64_t contentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  std::string v = req.get_header_value("Content-Length");
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

}  // namespace

// Returns "" both for a missing header and for a header that is present but empty; use hasHeader
// to tell these apart.
std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpRequest::hasHeader(std::string_view name) const { return headers.count(lower(name)) > 0; }

std::string HttpRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

bool HttpRequest::hasParam(std::string_view name) const { return params.count(std::string(name)) > 0; }

HttpReply HttpReply::json(const Json& j, int status) {
  HttpReply r;
  r.status = status;
  r.body = dumpCompact(j);
  return r;
}

// Copies the error with the request id filled in, so the id shows up in the JSON and the current
// version is kept for 409 conflicts.
std::string errorBody(const api::ApiError& e, const std::string& requestId) {
  api::ApiError withId(e.status(), e.code(), e.message(), requestId, e.current());
  return dumpCompact(api::toJson(withId));
}

// The throw is turned into a response by guarded() in the API server, or by Connection::run in the
// object server.
void fail(int status, std::string code, std::string message) {
  throw api::ApiError(status, std::move(code), std::move(message));
}

struct HttpServer::Impl {
  HttpOptions opts;
  httplib::Server svr;
};

// Builds a pool of at least one thread, even when opts.threads is zero or negative.
HttpServer::HttpServer(HttpOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  auto& svr = impl_->svr;
  int threads = std::max(1, impl_->opts.threads);
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_keep_alive_max_count(1000);
  // Each open connection holds a worker thread, so idle ones are let go soon; this
  // also bounds how long stop() waits for them.
  svr.set_keep_alive_timeout(1);
  // A client that stalls for 30 seconds while sending or receiving loses its connection.
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_tcp_nodelay(true);
  // This limit also applies inside httplib, as a second guard behind the pre-routing check.
  svr.set_payload_max_length(kMaxJsonBody);
  // Oversized bodies are refused from the headers, before anything is read.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    int64_t limit = static_cast<int64_t>(kMaxJsonBody);
    int64_t len = contentLength(req);
    // Any Transfer-Encoding header is refused, because the body's size must be known from
    // Content-Length before it is read.
    bool chunked = req.has_header("Transfer-Encoding");
    if (len < 0 || len > limit || chunked) {
      std::string requestId = newRequestId();
      res.set_header("X-Request-Id", requestId);
      // The connection is closed because the unread body would otherwise be read as the next
      // request.
      res.set_header("Connection", "close");
      if (len < 0) {
        sendError(res, api::ApiError(400, "BAD_REQUEST", "invalid Content-Length"), requestId);
      } else {
        sendError(res,
                  api::ApiError(413, "PAYLOAD_TOO_LARGE",
                                fmt::format("request body larger than {} bytes", limit)),
                  requestId);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body that already exists was written by sendError or a handler, so it is left alone. Only
    // httplib's bare statuses get the JSON error shape.
    if (!res.body.empty()) return;
    // Reuses the id that guarded or the pre-routing hook already set, so the header and body ids
    // match.
    std::string requestId = res.has_header("X-Request-Id") ? res.get_header_value("X-Request-Id")
                                                           : newRequestId();
    if (!res.has_header("X-Request-Id")) res.set_header("X-Request-Id", requestId);
    // For example, 404 maps to NOT_FOUND, 500 or above to INTERNAL, and any other status such as
    // 400 to BAD_REQUEST.
    std::string code = res.status == 404   ? "NOT_FOUND"
                       : res.status == 405 ? "METHOD_NOT_ALLOWED"
                       : res.status == 413 ? "PAYLOAD_TOO_LARGE"
                       : res.status >= 500 ? "INTERNAL"
                                           : "BAD_REQUEST";
    std::string message = res.status == 404 ? fmt::format("no route for {} {}", req.method, req.path)
                                            : fmt::format("request failed with status {}", res.status);
    sendError(res, api::ApiError(res.status, code, message), requestId);
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(const std::string& method, const std::string& pattern, Handler h) {
  // The handler is moved into the closure, and each call makes a new HttpRequest and request id.
  auto wrapped = [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    guarded(req, res, [&](const std::string& requestId) { return h(convert(req, requestId)); });
  };
  auto& svr = impl_->svr;
  if (method == "GET") {
    svr.Get(pattern, wrapped);
  } else if (method == "POST") {
    // Wrapping the lambda in httplib::Server::Handler selects the plain-handler overload and not
    // the content-reader one.
    svr.Post(pattern, httplib::Server::Handler(wrapped));
  } else if (method == "PUT") {
    svr.Put(pattern, httplib::Server::Handler(wrapped));
  } else if (method == "DELETE") {
    svr.Delete(pattern, httplib::Server::Handler(wrapped));
  } else {
    // Only GET, POST, PUT and DELETE can be routed; any other method throws when the route is set
    // up.
    throw errorf("unsupported method {}", method);
  }
}

int HttpServer::bind(const std::string& host, int port) {
  auto& svr = impl_->svr;
  // With port 0 the operating system picks the port, and the chosen number is returned so callers
  // can learn it.
  if (port == 0) {
    int p = svr.bind_to_any_port(host);
    if (p <= 0) throw errorf("listen on {}: cannot bind", host);
    return p;
  }
  if (!svr.bind_to_port(host, port)) throw errorf("listen on {}:{}: cannot bind", host, port);
  return port;
}

// Blocks on the bound socket until stop() is called or serving fails.
bool HttpServer::serve() { return impl_->svr.listen_after_bind(); }

void HttpServer::stop() {
  // The null check makes stop() usable even on an object whose impl_ is empty.
  if (impl_) impl_->svr.stop();
}

}  // namespace murkle::server
