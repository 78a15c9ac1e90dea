#pragma once
// A thin layer over one SQLite connection: cached prepared statements with typed
// binding and reading. Failures throw murkle::Error with SQLite's message.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace murkle::server {

class Statement;

class Connection {
 public:
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without results.
  void exec(const char* sql);
  // A prepared statement for sql, cached for the life of the connection. The returned
  // handle resets the statement when it goes out of scope.
  Statement query(std::string_view sql);
  int changes() const;

  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// One execution of a cached statement. Bind with bind()/bindAll(), then step with
// next() for rows or run() for a statement without results.
class Statement {
 public:
  Statement(Connection& conn, sqlite3_stmt* st) : conn_(&conn), st_(st) {}
  Statement(Statement&& o) noexcept : conn_(o.conn_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t v);
  template <std::integral T>
  Statement& bind(int index, T v) {
    return bind(index, static_cast<int64_t>(v));
  }
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, ByteView v);
  Statement& bind(int index, const Bytes& v) { return bind(index, ByteView(v)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, std::nullopt);
  }

  // Binds the arguments to ?1, ?2, … in order.
  template <class... Args>
  Statement& bindAll(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Steps once; true while a row is available.
  bool next();
  // Steps to completion and returns the number of rows changed.
  int run();

  bool isNull(int col) const;
  int64_t i64(int col) const;
  std::string text(int col) const;
  Bytes blob(int col) const;
  std::optional<int64_t> optI64(int col) const;

 private:
  void check(int rc, const char* what) const;
  Connection* conn_;
  sqlite3_stmt* st_;
};

}  // namespace murkle::server
