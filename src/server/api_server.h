#pragma once
// The whole server in one object: database, object store, keys, the HTTP API and
// the object endpoint. Tests run it in-process; murkle-server runs it from main.

#include <memory>
#include <string>

#include "server/config.h"

namespace murkle::server {

class ApiServer {
 public:
  // Opens (or creates) the data directory. Throws Error when it cannot.
  explicit ApiServer(ServerOptions opts);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds both listening sockets; returns the API port (the free one chosen for 0).
  int bind();
  // "http://HOST:PORT" of the API and of the object endpoint.
  std::string baseUrl() const;
  std::string objectsUrl() const;
  // Serves until stop() is called from another thread. False when serving failed.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murkle::server
