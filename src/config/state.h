#pragma once
// The local sync state, state.json in the configuration directory: what this device
// has synchronised, the checkpoint of applied server changes, and failing downloads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"

namespace murkle::config {

struct FileRecord {
  Uuid FileID;
  std::string PathHashB64;
  std::string PlaintextChecksum;
  int64_t SizeBytes = 0;
  std::string StorageKey;
  Time UpdatedAt;
  int64_t MtimeUnix = 0;
  bool DeviceBound = false;

  bool operator==(const FileRecord&) const = default;
};

struct FailedFileRecord {
  Uuid FileID;
  Time UpdatedAt;
  int64_t Attempts = 0;
  std::string LastError;
  Time LastAttempt;

  bool operator==(const FailedFileRecord&) const = default;
};

using FileMap = std::map<std::string, std::shared_ptr<FileRecord>>;
using FailureMap = std::map<std::string, std::shared_ptr<FailedFileRecord>>;

// Tracked files are keyed by cloud path. Two keys are aliases when their hash forms
// (canonicalForHash) are equal; lookups find a record under any alias and writes keep
// one key per alias class. An index by hash form and one by file id keep every
// lookup independent of the number of tracked files, so the maps change only through
// these methods.
//
// Records handed out are the live ones in the map. Their fields may be changed in
// place, except FileID: give a tracked file a new id with set(), which keeps the id
// index true.
class State {
 public:
  // Read and written by the sync pass directly, without the lock.
  int64_t Version = 1;
  Time LastCheckpoint;

  // A fresh state: version 1, zero checkpoint, no files, no failures.
  State() = default;
  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Writes state.json through state.json.tmp (created 0600, synced) and a rename.
  // Errors: "marshal state: …", "write state: …"; a failed rename is returned as is
  // and leaves the temporary file behind.
  void save();

  // The record under exactly this key, else the first alias in key order, else null.
  std::shared_ptr<FileRecord> get(const std::string& path) const;
  // The first record in key order with this file id, else null.
  std::shared_ptr<FileRecord> fileByID(const Uuid& id) const;
  // Removes every other alias of the path, then stores the record under the path.
  void set(const std::string& path, std::shared_ptr<FileRecord> rec);
  void set(const std::string& path, const FileRecord& rec) { set(path, std::make_shared<FileRecord>(rec)); }
  // Removes the path and every alias of it.
  void del(const std::string& path);

  // Counts one more failed attempt at (id, remote version); a failure of a different
  // version starts again at zero. Returns the live record.
  std::shared_ptr<FailedFileRecord> recordFailure(const Uuid& id, const Time& updatedAt,
                                                  const std::string& errorText);
  std::shared_ptr<FailedFileRecord> getFailure(const Uuid& id) const;
  void clearFailure(const Uuid& id);

  // New maps sharing the records, for readers that walk the whole state.
  FileMap snapshot() const;
  FailureMap failureSnapshot() const;
  size_t fileCount() const;

  // The file text of this state, as save() writes it.
  std::string marshal() const;
  // Decodes file text (without the "parse state" context); throws Error.
  static State unmarshal(std::string_view text);

 private:
  using FileIter = FileMap::iterator;
  struct UuidHash {
    size_t operator()(const Uuid& u) const noexcept;
  };

  // `hash` is canonicalForHash of the key.
  void insertLocked(const std::string& path, const std::string& hash, std::shared_ptr<FileRecord> rec);
  void eraseLocked(FileIter it, const std::string& hash);
  void unindexIdLocked(FileIter it);
  void moveFrom(State& other);

  // The keys of one alias class, or of one file id: almost always exactly one, which
  // is kept inline.
  class KeyList {
   public:
    void add(FileIter it) {
      if (count_++ == 0) first_ = it;
      else rest_.push_back(it);
    }
    // False when the key is not in the list.
    bool remove(FileIter it);
    bool empty() const { return count_ == 0; }
    template <class Fn>
    void forEach(Fn fn) const {
      if (count_ == 0) return;
      fn(first_);
      for (FileIter it : rest_) fn(it);
    }

   private:
    size_t count_ = 0;
    FileIter first_;
    std::vector<FileIter> rest_;
  };

  mutable std::mutex mu_;
  FileMap files_;
  FailureMap failed_;
  // Hash form -> the keys of that alias class (almost always one).
  std::unordered_map<std::string, KeyList> byHash_;
  // File id -> the keys whose record had that id when stored.
  std::unordered_map<Uuid, KeyList, UuidHash> byID_;
};

// configDir()/state.json.
std::string statePath();

// A missing state.json gives a fresh state and writes nothing. Errors:
// "read state: …", "parse state: …" (the file is left as it is).
State loadState();

// Saves a fresh state over state.json without reading it, then removes runtime.json.
// Errors: "write fresh state: …", "remove runtime heartbeat: …".
void resetLocalSyncState();

}  // namespace murkle::config
