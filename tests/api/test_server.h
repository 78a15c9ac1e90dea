#pragma once
// A real HTTP server on 127.0.0.1 for the client tests. It records every request
// as received (raw target, header names as sent, body) and answers with the
// responder the test sets; tests may add their own streaming routes first.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murkle::api::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query exactly as on the request line
  httplib::Headers headers;
  std::string body;

  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

class TestServer {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TestServer(const std::function<void(httplib::Server&)>& extraRoutes = {}) {
    if (extraRoutes) extraRoutes(server_);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Responder r;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.headers, req.body});
        r = responder_;
      }
      if (r) {
        r(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    // Connections the client keeps open must not hold up the shutdown for long.
    server_.set_keep_alive_timeout(1);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void respond(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  // Answer every request with this status and body.
  void respondWith(int status, std::string body) {
    respond([status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  SeenRequest last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  Responder responder_;
};

}  // namespace murkle::api::testing
