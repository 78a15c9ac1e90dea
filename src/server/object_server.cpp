/*
 * Serves object bodies under /v1/blobs/ with its own small blocking HTTP/1.x server. serve() runs
 * the accept loop and queues each socket for a fixed pool of worker threads; each worker runs a
 * Connection, which parses request heads, checks the presigned URL's signature, and either streams
 * a PUT body into the blob store and records its blobs row, or streams a GET body from the stored
 * file. The accept loop, the workers and stop() share mu_, queue_, open_ and stopping_, and stop()
 * shuts down the listening socket and every open one to end blocked calls. bind() must run before
 * serve().
 */
#include "server/object_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

#include "api/api_error.h"
#include "base/encoding.h"
#include "base/error.h"
#include "crypto/primitives.h"
#include "server/http_server.h"
#include "server/validate.h"

namespace murkle::server {

namespace {

constexpr size_t kMaxHeader = 16 * 1024;
// Large bodies move through one reused 1 MiB buffer, so memory per connection stays fixed whatever
// the object's size.
constexpr size_t kBodyChunk = 1u << 20;
constexpr int kIdleMillis = 1000;     // keep-alive wait for the next request
constexpr int kIoTimeoutSeconds = 30;  // a stalled transfer is given up
constexpr std::string_view kPrefix = "/v1/blobs/";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs from both ends; input made only of blanks gives "".
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb" into "a/b". A '%' not followed by two hex digits is kept as it is, and '+' is not
// turned into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Request {
  std::string method;
  std::string path;
  // Holds the first value of a repeated query parameter, while a repeated header keeps its last
  // value.
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-cased names
  bool http10 = false;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

// Parses the request head (everything before the blank line). False when malformed.
bool parseHead(std::string_view head, Request& r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The request line is split at its first and last spaces, so "GET /v1/blobs/k?expires=1
  // HTTP/1.1" gives the method, the target and the version.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // Only these two exact version strings are accepted.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  r.http10 = version == "HTTP/1.0";
  size_t q = target.find('?');
  r.path = percentDecode(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view qs = target.substr(q + 1);
    while (!qs.empty()) {
      size_t amp = qs.find('&');
      std::string_view pair = qs.substr(0, amp);
      size_t eq = pair.find('=');
      // A pair with no '=' is stored with an empty value.
      r.query.emplace(percentDecode(pair.substr(0, eq)),
                      eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      qs = qs.substr(amp + 1);
    }
  }
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    // Empty lines are skipped, and a header line with no name before its colon makes the whole
    // head malformed.
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    r.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
  }
  return true;
}

}  // namespace

// One client connection: reads requests, answers them, keeps the connection for
// the next request until the client closes it, goes idle or an error answer
// leaves the stream in an unknown state.
class ObjectServer::Connection {
 public:
  Connection(Services& s, int fd) : s_(s), fd_(fd) {}

  void run() {
    for (;;) {
      Request req;
      if (!readHead(req)) return;
      requestId_ = "req_" + hexLower(crypto::randomBytes(8));
      // Decided before dispatch: HTTP/1.0, or "Connection: close" in any case, ends the connection
      // after this answer.
      bool keep = !req.http10 && lower(req.header("connection")) != "close";
      try {
        // A false return means a send or receive failed mid-transfer, so nothing more can be
        // written to the client.
        if (!dispatch(req)) return;
      } catch (const api::ApiError& e) {
        sendError(e);
        drain();  // the body may be unread: the client starts afresh on a new connection
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "murkle-server: %s %s: internal error (request_id=%s): %s\n", req.method.c_str(),
                     req.path.c_str(), requestId_.c_str(), e.what());
        sendError(api::ApiError(500, "INTERNAL", "internal server error"));
        drain();
        return;
      }
      if (!keep) return;
    }
  }

 private:
  // Reads up to the blank line after the headers; false at a clean end or on error.
  bool readHead(Request& req) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // Refused once more than 16 KiB has arrived with no blank line.
      if (buf_.size() > kMaxHeader) {
        sendError(api::ApiError(431, "HEADER_TOO_LARGE", "request head too large"));
        return false;
      }
      // The 1-second wait applies only between requests; a head that has begun relies on the
      // 30-second socket timeout.
      if (buf_.empty()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kIdleMillis) <= 0) return false;
      }
      char tmp[8192];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf_.substr(0, end);
    // Bytes after the blank line stay in buf_; they are the start of the body or the next request.
    buf_.erase(0, end + 4);
    if (!parseHead(head, req)) {
      sendError(api::ApiError(400, "BAD_REQUEST", "malformed request"));
      return false;
    }
    return true;
  }

  bool dispatch(const Request& req) {
    if (req.path.rfind(kPrefix, 0) != 0) fail(404, "NOT_FOUND", "no route for " + req.method + " " + req.path);
    // "/v1/blobs/abc" gives the key "abc".
    std::string key = req.path.substr(kPrefix.size());
    if (req.method == "PUT") return put(req, key);
    if (req.method == "GET") return get(req, key);
    fail(405, "METHOD_NOT_ALLOWED", "objects take PUT and GET only");
  }

  void checkUrl(const Request& req, const std::string& key, std::string_view method) {
    // A malformed key gets 404 before any signature check.
    if (!validStorageKey(key)) fail(404, "OBJECT_NOT_FOUND", "no such object");
    if (!s_.signer->verify(method, key, req.param("expires"), req.param("sig"), nowUnixSeconds())) {
      fail(403, "URL_INVALID", "the presigned URL is invalid or has expired");
    }
  }

  bool put(const Request& req, const std::string& key) {
    checkUrl(req, key, "PUT");
    // Chunked uploads are refused, because the size limit and the end of the body both come from
    // Content-Length.
    if (!req.header("transfer-encoding").empty() || req.header("content-length").empty()) {
      fail(411, "LENGTH_REQUIRED", "an upload needs a Content-Length");
    }
    int64_t length = intParam("Content-Length", req.header("content-length"), 0, INT64_MAX);
    if (length > s_.opts.maxBlobBytes) {
      fail(413, "PAYLOAD_TOO_LARGE", fmt::format("object larger than {} bytes", s_.opts.maxBlobBytes));
    }
    // A URL uploads one object once: a second PUT (a replay of a leaked URL) must not
    // replace what a recorded version may already point at. Checked again at commit.
    if (s_.blobs->contains(key)) fail(409, "OBJECT_EXISTS", "this object has been uploaded already");
    // 100 Continue is sent only after every check has passed, so a refused client never starts its
    // body.
    if (lower(req.header("expect")) == "100-continue" && !sendAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;

    auto upload = s_.blobs->beginUpload(key);
    int64_t remaining = length;
    // Body bytes that came with the head are used first. For example, a 3 MiB body with 10 KiB
    // already in buf_ leaves the rest to be received in pieces of up to 1 MiB. A pipelined next
    // request past the body stays in buf_.
    size_t first = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf_.size())));
    upload->write(buf_.data(), first);
    buf_.erase(0, first);
    remaining -= static_cast<int64_t>(first);
    if (remaining > 0 && !chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
    while (remaining > 0) {
      ssize_t n = ::recv(fd_, chunk_.get(), static_cast<size_t>(std::min<int64_t>(remaining, kBodyChunk)), 0);
      if (n <= 0) return false;  // the client went away: the temporary file is dropped
      upload->write(chunk_.get(), static_cast<size_t>(n));
      remaining -= n;
    }
    // Commit fails when another upload stored the same key first.
    if (!upload->commit()) fail(409, "OBJECT_EXISTS", "this object has been uploaded already");
    // The object now exists in the namespace its key names (the signed URL vouches for
    // the key). Its row makes it known to records, downloads and gc.
    auto rowExists = [&] {
      return s_.store->read([&](Tx& tx) {
        auto st = tx.query("SELECT 1 FROM blobs WHERE storage_key = ?1");
        st.bindAll(key);
        return st.next();
      });
    };
    int changed = 0;
    try {
      // The INSERT selects from spaces, so it adds nothing when the key's namespace no longer
      // exists. ON CONFLICT also adds nothing when the row already exists, which is why changed ==
      // 0 is checked again below.
      changed = s_.store->write([&](Tx& tx) {
        return tx.exec(
            "INSERT INTO blobs(storage_key, space_id, size_bytes, created_at) "
            "SELECT ?1, id, ?3, ?4 FROM spaces WHERE id = ?2 "
            "ON CONFLICT(storage_key) DO NOTHING",
            key, spaceOfStorageKey(key), length, nowUnixNanos());
      });
    } catch (...) {
      // Without a row nothing would ever collect the body; a body whose row exists
      // already may be referenced, so it stays (as does any body when unsure).
      try {
        if (!rowExists()) s_.blobs->remove(key);
      } catch (...) {
      }
      // The store error reaches run() and becomes a 500.
      throw;
    }
    if (changed == 0 && !rowExists()) {
      // The namespace is gone (its account was deleted while the URL was valid).
      s_.blobs->remove(key);
      fail(404, "OBJECT_NOT_FOUND", "no upload was granted for this object");
    }
    // A body whose row already existed also gets 200 here.
    return sendAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Request-Id: " + requestId_ + "\r\n\r\n");
  }

  // The status line goes out before the body, so a later failure can only end the connection, not
  // change the status.
  bool get(const Request& req, const std::string& key) {
    checkUrl(req, key, "GET");
    std::unique_ptr<BlobStore::Reader> reader = s_.blobs->open(key);
    if (!reader) fail(404, "OBJECT_NOT_FOUND", "no such object");
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nX-Request-Id: {}\r\n\r\n",
        reader->size(), requestId_);
    if (!sendAll(head)) return false;
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
    int64_t remaining = reader->size();
    while (remaining > 0) {
      ssize_t n = ::read(reader->fd(), chunk_.get(), static_cast<size_t>(std::min<int64_t>(remaining, kBodyChunk)));
      // A read interrupted by a signal is retried, not treated as the end of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the object shrank under us
      if (!sendAll(std::string_view(chunk_.get(), static_cast<size_t>(n)))) return false;  // the client went away
      remaining -= n;
    }
    return true;
  }

  // After an early answer the client may still be sending its body. Closing with
  // unread input would reset the connection and could destroy the answer before the
  // client reads it, so the rest is read and dropped for a short while first.
  void drain() {
    ::shutdown(fd_, SHUT_WR);
    char tmp[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return;
    }
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE. A send of zero
      // bytes also counts as failure.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void sendError(const api::ApiError& e) {
    std::string body = errorBody(e, requestId_);
    // The reason phrase is the error code, as in "HTTP/1.1 404 OBJECT_NOT_FOUND", and every error
    // answer closes the connection.
    sendAll(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nX-Request-Id: {}\r\n"
        "Connection: close\r\n\r\n{}",
        e.status(), e.code(), body.size(), requestId_, body));
  }

  Services& s_;
  int fd_;
  // Bytes read past the last parsed head; kept across requests on this connection.
  std::string buf_;
  std::unique_ptr<char[]> chunk_;  // body buffer, reused across the connection's requests
  std::string requestId_;
};

// At least one worker is started, even when threads is zero or negative.
ObjectServer::ObjectServer(Services& services, int threads) : s_(services), threads_(std::max(1, threads)) {}

ObjectServer::~ObjectServer() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

int ObjectServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with no host binds every local address. Only the first resolved address is used.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res) != 0 || !res) {
    throw errorf("listen on {}:{}: cannot resolve the address", host, port);
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = fd >= 0 && ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  // errno is saved before freeaddrinfo, which may change it.
  int err = errno;
  ::freeaddrinfo(res);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    throw errorf("listen on {}:{}: {}", host, port, errnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  listenFd_ = fd;
  // For port 0, the kernel's choice is read back with getsockname, looking in the field that
  // matches the address family.
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void ObjectServer::serve() {
  // Workers start before the first accept, so queued sockets are picked up at once.
  for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Temporary failures, such as running out of descriptors or a peer aborting, are skipped so
      // the loop keeps accepting.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      break;  // the listening socket was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // These socket timeouts end reads and writes that stall for 30 seconds in the blocking calls
    // of Connection.
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the lock, so a socket accepted while stop() runs is closed and never queued
    // after stop() has shut down open_.
    if (stopping_) {
      ::close(fd);
      break;
    }
    queue_.push_back(fd);
    open_.insert(fd);
    cv_.notify_one();
  }
  // stop() is idempotent here, and joining then waits for workers to finish the sockets already
  // queued.
  stop();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void ObjectServer::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // exchange makes every call after the first return at once.
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  // Sockets are only shut down, not closed. This wakes blocked calls while each worker still owns
  // and closes its own descriptor.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

void ObjectServer::work() {
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // A worker returns only when stopping and nothing is queued; queued sockets are still
      // handled, and stop() has already shut them down.
      if (queue_.empty()) return;
      fd = queue_.front();
      queue_.pop_front();
    }
    handle(fd);
    std::lock_guard<std::mutex> lock(mu_);
    // Erase and close happen together under the lock, so stop() never shuts down a descriptor
    // number that was closed and then reused.
    open_.erase(fd);
    ::close(fd);
  }
}

void ObjectServer::handle(int fd) {
  try {
    // Errors thrown outside run()'s own handlers are logged here, so they never end the worker
    // thread.
    Connection(s_, fd).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "murkle-server: object connection: %s\n", e.what());
  }
}

}  // namespace murkle::server
