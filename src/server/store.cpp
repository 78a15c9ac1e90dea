/*
 * Opens the store file and fills a fixed pool of connections. The first connection switches the
 * file to WAL, runs the migration and seeds lastVersionTime_ from the newest versions.updated_at,
 * so version times keep rising across restarts. Lease takes a connection from free_ under poolMu_
 * and gives it back on destruction, waiting on poolCv_ while the pool is empty. nextVersionTime
 * has no lock of its own; it relies on write() holding writer_ for the whole transaction.
 */
#include "server/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/error.h"

namespace murkle::server {

namespace {

// Times are Unix nanoseconds (UTC); byte values are stored decoded; secrets the
// server only compares (tokens) are stored as SHA-256.
constexpr const char* kSchema = R"sql(
CREATE TABLE users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  plan TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  account_space_id TEXT NOT NULL,
  totp_secret BLOB
);
CREATE TABLE spaces(
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  kind TEXT NOT NULL,
  wrapped_master_key BLOB,
  master_key_salt BLOB,
  auth_verifier BLOB,
  created_at INTEGER NOT NULL
);
CREATE INDEX spaces_user ON spaces(user_id);
CREATE TABLE space_rewraps(
  space_id TEXT PRIMARY KEY REFERENCES spaces(id),
  password_bind TEXT NOT NULL,
  wrapped_master_key BLOB NOT NULL,
  master_key_salt BLOB NOT NULL,
  auth_verifier BLOB NOT NULL,
  staged_at INTEGER NOT NULL
);
CREATE TABLE devices(
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  space_id TEXT NOT NULL REFERENCES spaces(id),
  name TEXT NOT NULL,
  mode TEXT NOT NULL,
  status TEXT NOT NULL,
  public_key BLOB NOT NULL,
  wrap_public_key TEXT NOT NULL DEFAULT '',
  sealed_master_key TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  checkpoint INTEGER
);
CREATE INDEX devices_user ON devices(user_id, created_at);
CREATE TABLE tokens(
  hash BLOB PRIMARY KEY,
  kind TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL
);
CREATE TABLE recovery_codes(
  user_id TEXT NOT NULL REFERENCES users(id),
  code_hash BLOB NOT NULL,
  wrapped_master_key BLOB NOT NULL,
  PRIMARY KEY(user_id, code_hash)
);
CREATE TABLE files(
  id TEXT PRIMARY KEY,
  space_id TEXT NOT NULL REFERENCES spaces(id),
  path_hash BLOB NOT NULL,
  current_seq INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(space_id, path_hash)
);
CREATE INDEX files_delta ON files(space_id, updated_at);
CREATE TABLE versions(
  seq INTEGER PRIMARY KEY,
  file_id TEXT NOT NULL REFERENCES files(id),
  device_id TEXT NOT NULL,
  encrypted_path BLOB NOT NULL,
  checksum TEXT NOT NULL,
  encrypted_checksum TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  storage_key TEXT NOT NULL,
  is_deleted INTEGER NOT NULL,
  is_conflict_copy INTEGER NOT NULL,
  conflict_source_device_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL UNIQUE
);
CREATE INDEX versions_storage ON versions(storage_key);
CREATE TABLE blobs(
  storage_key TEXT PRIMARY KEY,
  space_id TEXT NOT NULL REFERENCES spaces(id),
  size_bytes INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX blobs_space ON blobs(space_id, created_at);
)sql";

// This reads the system clock, which can jump backwards. nextVersionTime compensates for that.
int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// foreign_keys and synchronous are per-connection settings, so this runs for every pooled
// connection. busy_timeout makes a lock held by another process wait up to 15 seconds before
// SQLITE_BUSY is reported.
void configureConnection(Connection& c, bool fsync) {
  c.exec("PRAGMA busy_timeout=15000");
  c.exec("PRAGMA foreign_keys=ON");
  c.exec(fsync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

Store::Store(StoreOptions opts) : opts_(std::move(opts)) {
  // The database holds wrapped keys and verifiers: create it owner-only from the
  // start (SQLite gives its -wal and -shm files the same mode).
  int fd = ::open(opts_.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The descriptor only exists to create the file with mode 0600 before SQLite touches it. It is
  // closed at once.
  if (fd < 0) throw errnoError("open", opts_.path, errno);
  ::close(fd);
  // A zero or negative option still yields one connection. For example, connections=0 gives a pool
  // of one.
  int n = std::max(1, opts_.connections);
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Connection>(opts_.path);
    configureConnection(*c, opts_.fsync);
    if (i == 0) {
      // WAL mode is stored in the database file, so setting it once covers the connections opened
      // later.
      c->exec("PRAGMA journal_mode=WAL");
      migrate(*c);
      // COALESCE turns an empty versions table into 0, so the first version time handed out is
      // simply the wall clock.
      auto st = c->query("SELECT COALESCE(MAX(updated_at), 0) FROM versions");
      if (st.next()) lastVersionTime_ = st.i64(0);
    }
    // all_ owns every connection for the store's lifetime. free_ only lists the ones not currently
    // leased.
    free_.push_back(c.get());
    all_.push_back(std::move(c));
  }
}

Store::~Store() = default;

void Store::migrate(Connection& c) {
  std::lock_guard<std::mutex> lock(writer_);
  // IMMEDIATE takes SQLite's write lock before user_version is read. Two processes starting
  // together therefore cannot both see version 0 and both create the schema; the later one waits
  // and then sees 1.
  c.exec("BEGIN IMMEDIATE");
  try {
    int64_t version = 0;
    {
      auto st = c.query("PRAGMA user_version");
      if (st.next()) version = st.i64(0);
    }
    // Version 0 means a fresh file. The schema and user_version=1 commit together, so a crash
    // leaves either both or neither.
    if (version == 0) {
      c.exec(kSchema);
      c.exec("PRAGMA user_version=1");
    } else if (version != 1) {
      // Any other value, including a negative one, stops startup rather than touching tables this
      // code does not know.
      throw errorf("database schema version {} is newer than this server understands", version);
    }
    c.exec("COMMIT");
  } catch (...) {
    // A failing ROLLBACK is swallowed so the original exception is the one that propagates.
    try {
      c.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

int64_t Store::nextVersionTime() {
  // Given last=1000: a wall clock of 990 yields 1001, and a wall clock of 2000 yields 2000.
  // Uniqueness matters because versions.updated_at is UNIQUE.
  lastVersionTime_ = std::max(wallNanos(), lastVersionTime_ + 1);
  return lastVersionTime_;
}

Store::Lease::Lease(Store& s) : store(s) {
  std::unique_lock<std::mutex> lock(s.poolMu_);
  // The wait releases poolMu_ while blocked, and the predicate guards against spurious wakeups.
  // The pool is used last-in, first-out.
  s.poolCv_.wait(lock, [&] { return !s.free_.empty(); });
  conn = s.free_.back();
  s.free_.pop_back();
}

Store::Lease::~Lease() {
  {
    std::lock_guard<std::mutex> lock(store.poolMu_);
    store.free_.push_back(conn);
  }
  // The notify happens after the lock is released, so the woken waiter does not immediately block
  // on poolMu_.
  store.poolCv_.notify_one();
}

}  // namespace murkle::server
