/*
 * Wraps one SQLite handle. Connection prepares each distinct SQL text once, keeps it in a map
 * keyed by that text, and finalizes it only when the connection is destroyed. query() returns a
 * Statement over the cached handle. The caller binds parameters, steps with next() or run(), and
 * reads columns. The Statement destructor then resets the handle and clears its bindings, so the
 * next query of the same text starts clean. Two live Statements for one text would share a single
 * handle. Every non-OK result code is thrown as an Error carrying SQLite's message.
 */
#include "server/sqlite.h"

#include <sqlite3.h>

#include "base/error.h"

namespace murkle::server {

namespace {
// A null handle only occurs when SQLite could not allocate one, so the message falls back to "out
// of memory".
Error sqliteError(sqlite3* db, std::string_view what) {
  return errorf("sqlite {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
}
}  // namespace

Connection::Connection(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle, whose message is more specific than the bare code.
    // The handle must be closed so it does not leak.
    Error e = errorf("open database {}: {}", path, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw e;
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  // Every cached statement must be finalized before close, otherwise sqlite3_close returns
  // SQLITE_BUSY and the handle stays open.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

void Connection::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The error text may be null, so it falls back to the connection's message. It is freed before
    // throwing because sqlite3_exec allocated it.
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    throw errorf("sqlite exec: {}", text);
  }
}

Statement Connection::query(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* st = nullptr;
    // The explicit length matters because a string_view need not be NUL-terminated.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &st, nullptr) != SQLITE_OK) {
      throw sqliteError(db_, "prepare");
    }
    // The key is copied so the map owns it. The transparent std::less<> lets find() take a
    // string_view without allocating.
    it = cache_.emplace(std::string(sql), st).first;
  }
  return Statement(*this, it->second);
}

int Connection::changes() const { return sqlite3_changes(db_); }

// A moved-from Statement has a null handle and must not reset the one its successor now uses.
Statement::~Statement() {
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

void Statement::check(int rc, const char* what) const {
  if (rc != SQLITE_OK) throw sqliteError(conn_->raw(), what);
}

Statement& Statement::bind(int index, int64_t v) {
  check(sqlite3_bind_int64(st_, index, v), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may end right after
  // bind().
  check(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
  return *this;
}

Statement& Statement::bind(int index, ByteView v) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const uint8_t kEmpty = 0;
  const void* p = v.empty() ? &kEmpty : v.data();
  check(sqlite3_bind_blob64(st_, index, p, v.size(), SQLITE_TRANSIENT), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  check(sqlite3_bind_null(st_, index), "bind");
  return *this;
}

bool Statement::next() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw sqliteError(conn_->raw(), "step");
}

int Statement::run() {
  while (next()) {
  }
  // This is the row count of the most recent INSERT, UPDATE or DELETE on this connection. For a
  // SELECT it still reports an earlier statement's count.
  return conn_->changes();
}

bool Statement::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int64_t Statement::i64(int col) const { return sqlite3_column_int64(st_, col); }

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  // A NULL column gives a null pointer and so an empty string, indistinguishable from ''. Use
  // isNull() to tell the two apart.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Bytes Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  // A NULL column and an empty blob both come back as empty Bytes.
  if (!p || n <= 0) return {};
  auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

std::optional<int64_t> Statement::optI64(int col) const {
  if (isNull(col)) return std::nullopt;
  return i64(col);
}

}  // namespace murkle::server
