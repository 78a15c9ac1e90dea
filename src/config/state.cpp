#include "config/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "config/canonical.h"
#include "config/paths.h"
#include "config/state_json.h"

namespace murkle::config {

namespace {

using Sink = std::function<void(std::string_view)>;

// Streams the encoded state into the temporary file and syncs it; the caller renames
// it. Errors: "write state: …" for the file, "marshal state: …" for the encoding; a
// temporary file that could not be completed is removed.
void writeTempFile(const std::string& tmp, const std::function<void(const Sink&)>& encode) {
  // The name is this save's own, so the file is created owner-only and no
  // concurrent writer can ever write into it or rename it away.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::wrap("write state", errnoError("open", tmp, errno));
  std::optional<Error> failure;
  try {
    encode([&](std::string_view chunk) {
      try {
        writeAllFd(fd, chunk, tmp);
      } catch (const Error& e) {
        failure = Error::wrap("write state", e);
        throw;
      }
    });
  } catch (const std::exception& e) {
    if (!failure) failure = Error::wrap("marshal state", e);
  }
  if (!failure && ::fsync(fd) != 0) failure = Error::wrap("write state", errnoError("sync", tmp, errno));
  if (::close(fd) != 0 && !failure) failure = Error::wrap("write state", errnoError("close", tmp, errno));
  if (failure) {
    ::unlink(tmp.c_str());
    throw *failure;
  }
}

}  // namespace

bool State::KeyList::remove(FileIter it) {
  if (count_ == 0) return false;
  if (first_ == it) {
    if (!rest_.empty()) {
      first_ = rest_.back();
      rest_.pop_back();
    }
    --count_;
    return true;
  }
  if (std::erase(rest_, it) == 0) return false;
  --count_;
  return true;
}

size_t State::UuidHash::operator()(const Uuid& u) const noexcept {
  // Ids are random; eight of their bytes are as good a hash as any.
  uint64_t h;
  std::memcpy(&h, u.bytes().data(), sizeof h);
  return static_cast<size_t>(h ^ (h >> 29));
}

State::State(State&& other) noexcept { moveFrom(other); }

State& State::operator=(State&& other) noexcept {
  if (this != &other) moveFrom(other);
  return *this;
}

void State::moveFrom(State& other) {
  std::scoped_lock lock(mu_, other.mu_);
  Version = other.Version;
  LastCheckpoint = other.LastCheckpoint;
  // Swapping keeps the map iterators held by the indexes valid.
  FileMap().swap(files_);
  files_.swap(other.files_);
  failed_.swap(other.failed_);
  other.failed_.clear();
  byHash_.clear();
  byHash_.swap(other.byHash_);
  byID_.clear();
  byID_.swap(other.byID_);
  other.Version = 1;
  other.LastCheckpoint = Time();
}

// ---- tracked files ----

std::shared_ptr<FileRecord> State::get(const std::string& path) const {
  std::string hash = canonicalForHash(path);
  std::lock_guard lock(mu_);
  auto bucket = byHash_.find(hash);
  if (bucket == byHash_.end()) return nullptr;
  // The exact key if present, else the first alias in key order.
  std::optional<FileIter> best;
  bool exact = false;
  bucket->second.forEach([&](FileIter it) {
    if (exact) return;
    if (it->first == path) {
      best = it;
      exact = true;
    } else if (!best || it->first < (*best)->first) {
      best = it;
    }
  });
  return best ? (*best)->second : nullptr;
}

std::shared_ptr<FileRecord> State::fileByID(const Uuid& id) const {
  std::lock_guard lock(mu_);
  auto bucket = byID_.find(id);
  if (bucket == byID_.end()) return nullptr;
  std::optional<FileIter> best;
  bucket->second.forEach([&](FileIter it) {
    if (it->second->FileID != id) return;  // changed in place after it was stored
    if (!best || it->first < (*best)->first) best = it;
  });
  return best ? (*best)->second : nullptr;
}

void State::set(const std::string& path, std::shared_ptr<FileRecord> rec) {
  if (!rec) throw Error("state: set of an empty record");
  std::string hash = canonicalForHash(path);
  std::lock_guard lock(mu_);
  auto bucket = byHash_.find(hash);
  if (bucket != byHash_.end()) {
    KeyList aliases = bucket->second;
    aliases.forEach([&](FileIter it) {
      if (it->first != path) eraseLocked(it, hash);
    });
  }
  auto found = files_.find(path);
  if (found != files_.end()) {
    unindexIdLocked(found);
    found->second = std::move(rec);
    byID_[found->second->FileID].add(found);
    return;
  }
  insertLocked(path, hash, std::move(rec));
}

void State::del(const std::string& path) {
  std::string hash = canonicalForHash(path);
  std::lock_guard lock(mu_);
  auto bucket = byHash_.find(hash);
  if (bucket == byHash_.end()) return;
  KeyList aliases = bucket->second;
  aliases.forEach([&](FileIter it) { eraseLocked(it, hash); });
}

void State::insertLocked(const std::string& path, const std::string& hash, std::shared_ptr<FileRecord> rec) {
  FileIter it = files_.emplace_hint(files_.end(), path, std::move(rec));
  byHash_[hash].add(it);
  byID_[it->second->FileID].add(it);
}

void State::eraseLocked(FileIter it, const std::string& hash) {
  auto bucket = byHash_.find(hash);
  if (bucket != byHash_.end()) {
    bucket->second.remove(it);
    if (bucket->second.empty()) byHash_.erase(bucket);
  }
  unindexIdLocked(it);
  files_.erase(it);
}

void State::unindexIdLocked(FileIter it) {
  auto bucket = byID_.find(it->second->FileID);
  if (bucket != byID_.end() && bucket->second.remove(it)) {
    if (bucket->second.empty()) byID_.erase(bucket);
    return;
  }
  // The record's id was changed in place; find the entry wherever it was filed so no
  // index keeps an iterator to an erased key.
  for (auto b = byID_.begin(); b != byID_.end(); ++b) {
    if (b->second.remove(it)) {
      if (b->second.empty()) byID_.erase(b);
      return;
    }
  }
}

FileMap State::snapshot() const {
  std::lock_guard lock(mu_);
  return files_;
}

size_t State::fileCount() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

// ---- failures ----

std::shared_ptr<FailedFileRecord> State::recordFailure(const Uuid& id, const Time& updatedAt,
                                                       const std::string& errorText) {
  std::lock_guard lock(mu_);
  std::shared_ptr<FailedFileRecord>& slot = failed_[id.str()];
  if (!slot || !slot->UpdatedAt.sameInstant(updatedAt)) {
    slot = std::make_shared<FailedFileRecord>();
    slot->FileID = id;
    slot->UpdatedAt = updatedAt;
  }
  slot->Attempts++;
  slot->LastError = errorText;
  slot->LastAttempt = Time::now();
  return slot;
}

std::shared_ptr<FailedFileRecord> State::getFailure(const Uuid& id) const {
  std::lock_guard lock(mu_);
  auto it = failed_.find(id.str());
  return it == failed_.end() ? nullptr : it->second;
}

void State::clearFailure(const Uuid& id) {
  std::lock_guard lock(mu_);
  failed_.erase(id.str());
}

FailureMap State::failureSnapshot() const {
  std::lock_guard lock(mu_);
  return failed_;
}

// ---- encoding ----

std::string State::marshal() const {
  std::lock_guard lock(mu_);
  std::string out;
  writeStateJson(Version, LastCheckpoint, files_, failed_, [&](std::string_view chunk) { out += chunk; });
  return out;
}

State State::unmarshal(std::string_view text) {
  StateContents c = readStateJson(text);
  State st;
  st.Version = c.Version;
  st.LastCheckpoint = c.LastCheckpoint;
  st.files_ = std::move(c.Files);
  st.failed_ = std::move(c.FailedFiles);
  st.byHash_.reserve(st.files_.size());
  st.byID_.reserve(st.files_.size());
  for (FileIter it = st.files_.begin(); it != st.files_.end(); ++it) {
    st.byHash_[canonicalForHash(it->first)].add(it);
    st.byID_[it->second->FileID].add(it);
  }
  return st;
}

void State::save() {
  std::lock_guard lock(mu_);
  std::string path = statePath();
  // ".tmp" plus a suffix of this save's own: a daemon and a one-shot pass may save
  // at the same time, and a shared name would let one publish the other's half-written file.
  std::string tmp = path + ".tmp." + randomSuffix();
  writeTempFile(tmp, [&](const Sink& sink) {
    writeStateJson(Version, LastCheckpoint, files_, failed_, sink);
  });
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Each save has a temporary name of its own, so one left behind would never be
    // reused: a rename that keeps failing would leave a new one at every pass.
    int e = errno;
    ::unlink(tmp.c_str());
    throw errnoError("rename", tmp + " " + path, e);
  }
  try {
    syncDir(dirName(path));
  } catch (const Error&) {
    // The rename has happened; an unsyncable directory is not worth failing the save for.
  }
}

std::string statePath() { return configFile("state.json"); }

State loadState() {
  std::string path = statePath();
  std::string text;
  try {
    text = readFile(path);
  } catch (const Error& e) {
    if (e.is(Sentinel::NotExist)) return State();
    throw Error::wrap("read state", e);
  }
  return wrapErrors("parse state", [&] { return State::unmarshal(text); });
}

void resetLocalSyncState() {
  State fresh;
  wrapErrors("write fresh state", [&] { fresh.save(); });
  std::string runtime = configFile("runtime.json");
  if (::unlink(runtime.c_str()) != 0 && errno != ENOENT) {
    throw Error::wrap("remove runtime heartbeat", errnoError("remove", runtime, errno));
  }
}

}  // namespace murkle::config
