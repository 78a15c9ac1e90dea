#pragma once
// The object endpoint behind presigned URLs: PUT and GET of object bodies on a
// listener of its own. Bodies move between the socket and the disk in large reads
// and writes, never whole in memory; a URL grants one method on one object until it
// expires; an upload becomes visible (and known to the database) only once complete.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/rows.h"

namespace murkle::server {

class ObjectServer {
 public:
  ObjectServer(Services& services, int threads);
  ~ObjectServer();
  ObjectServer(const ObjectServer&) = delete;
  ObjectServer& operator=(const ObjectServer&) = delete;

  // Binds the listening socket; port 0 picks a free port. Returns the bound port.
  int bind(const std::string& host, int port);
  // Accepts connections until stop(); the workers run until then too.
  void serve();
  // Ends serve() and cuts open connections.
  void stop();

 private:
  class Connection;
  void work();
  void handle(int fd);

  Services& s_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  int threads_;
};

}  // namespace murkle::server
