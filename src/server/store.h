#pragma once
// The server's database: one SQLite file in WAL mode, a pool of connections, and
// every request's work in one transaction. Writers are serialised inside the process
// (and by SQLite's lock across processes), so the order in which write transactions
// commit is the order of the version times they hand out.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/sqlite.h"

namespace murkle::server {

// A transaction in progress; handed to the function passed to read() or write().
class Tx {
 public:
  explicit Tx(Connection& c, bool writable) : conn_(c), writable_(writable) {}
  Statement query(std::string_view sql) { return conn_.query(sql); }
  template <class... Args>
  int exec(std::string_view sql, const Args&... args) {
    auto st = conn_.query(sql);
    st.bindAll(args...);
    return st.run();
  }
  bool writable() const { return writable_; }

 private:
  Connection& conn_;
  bool writable_;
};

struct StoreOptions {
  std::string path;
  bool fsync = true;   // synchronous=FULL; off gives NORMAL (safe against crashes of the process)
  int connections = 8;
};

class Store {
 public:
  explicit Store(StoreOptions opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn inside a read transaction (a consistent snapshot).
  template <class Fn>
  auto read(Fn&& fn) -> decltype(fn(std::declval<Tx&>())) {
    Lease lease(*this);
    return runTx(*lease.conn, false, std::forward<Fn>(fn));
  }

  // Runs fn inside a write transaction; an exception rolls everything back.
  template <class Fn>
  auto write(Fn&& fn) -> decltype(fn(std::declval<Tx&>())) {
    std::lock_guard<std::mutex> lock(writer_);
    Lease lease(*this);
    return runTx(*lease.conn, true, std::forward<Fn>(fn));
  }

  // A strictly increasing, unique version time in Unix nanoseconds: the wall clock,
  // or one nanosecond after the last one handed out when the clock has not moved on
  // (or went back). Only valid inside write().
  int64_t nextVersionTime();

 private:
  struct Lease {
    explicit Lease(Store& s);
    ~Lease();
    Store& store;
    Connection* conn;
  };

  template <class Fn>
  static auto runTx(Connection& c, bool writable, Fn&& fn) -> decltype(fn(std::declval<Tx&>())) {
    c.exec(writable ? "BEGIN IMMEDIATE" : "BEGIN");
    Tx tx(c, writable);
    try {
      if constexpr (std::is_void_v<decltype(fn(tx))>) {
        fn(tx);
        c.exec("COMMIT");
      } else {
        auto result = fn(tx);
        c.exec("COMMIT");
        return result;
      }
    } catch (...) {
      try {
        c.exec("ROLLBACK");
      } catch (...) {
        // The transaction may already be gone (for example after a failed COMMIT).
      }
      throw;
    }
  }

  void migrate(Connection& c);

  StoreOptions opts_;
  std::mutex writer_;
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<Connection>> all_;
  std::vector<Connection*> free_;
  int64_t lastVersionTime_ = 0;
};

// Configures a fresh connection the way every connection of the store is set up.
void configureConnection(Connection& c, bool fsync);

}  // namespace murkle::server
