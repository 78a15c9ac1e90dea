/*
 * Converts the sync state to the indented JSON text of state.json and decodes that text back into
 * sorted record maps. Writing goes through a buffering Writer that hands the text to the caller's
 * sink in large chunks. Reading feeds one event handler, StateReader, first from the fast scanner.
 * When that scanner gives up, the full decoder reads the whole text again into a fresh handler.
 * Records are filled field by field as events arrive; only the two top-level scalars pass through
 * a small document.
 */
#include "config/state_json.h"

#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "config/json_scan.h"
#include "config/state.h"

namespace murkle::config {

// ---- writing ----

namespace {

class Writer {
 public:
  // The sink is held by reference and must outlive the Writer. The buffer reserves room past
  // kChunk because the flush check runs only after an append has already crossed the threshold.
  explicit Writer(const std::function<void(std::string_view)>& sink) : sink_(sink) { buf_.reserve(kChunk + 4096); }

  Writer& raw(std::string_view s) {
    buf_ += s;
    // Each sink call therefore carries at least kChunk bytes, except the last one, which comes
    // from flush().
    if (buf_.size() >= kChunk) flush();
    return *this;
  }

  // A JSON string exactly as the document writer spells it. Printable ASCII needs no
  // escaping; anything else goes through the document writer itself.
  Writer& str(std::string_view s) {
    // For example, "docs/a.txt" is plain and is copied between quotes. A name containing a tab
    // (0x09), or any byte of a multi-byte UTF-8 character (0x80 and above), takes the dumpCompact
    // path instead.
    bool plain = true;
    for (unsigned char c : s) {
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      buf_ += '"';
      buf_ += s;
      buf_ += '"';
    } else {
      buf_ += dumpCompact(Json(std::string(s)));
    }
    if (buf_.size() >= kChunk) flush();
    return *this;
  }

  Writer& num(int64_t v) { return raw(fmt::format_int(v).str()); }

  // `"key": ` at the given indentation, preceded by the separator of the previous member.
  Writer& member(std::string_view key, bool first, int indent) {
    // The separator comes before the newline. So member("version", true, 2) gives a newline, two
    // spaces and "version": , and every later member starts with a comma.
    raw(first ? "\n" : ",\n");
    buf_.append(static_cast<size_t>(indent), ' ');
    return str(key).raw(": ");
  }

  // An empty container closes right after its opening brace and reads {}. Otherwise the brace goes
  // on a line of its own at the parent's indentation.
  void close(bool empty, int indent) {
    if (empty) {
      raw("}");
      return;
    }
    raw("\n");
    buf_.append(static_cast<size_t>(indent), ' ');
    raw("}");
  }

  // The view passed to the sink points into the buffer, which is cleared right after the call, so
  // a sink that keeps the data must copy it.
  void flush() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
};

// Fields are written in a fixed order at indentation 6, and the record closes at 4 under its key.
// device_bound is written only when true; an absent key reads back as the default false, so the
// value survives a round trip.
void writeRecord(Writer& w, const FileRecord& r) {
  w.raw("{");
  w.member("file_id", true, 6).str(r.FileID.str());
  w.member("path_hash_b64", false, 6).str(r.PathHashB64);
  w.member("plaintext_checksum", false, 6).str(r.PlaintextChecksum);
  w.member("size_bytes", false, 6).num(r.SizeBytes);
  w.member("storage_key", false, 6).str(r.StorageKey);
  w.member("updated_at", false, 6).str(r.UpdatedAt.rfc3339Nano());
  w.member("mtime_unix", false, 6).num(r.MtimeUnix);
  if (r.DeviceBound) w.member("device_bound", false, 6).raw("true");
  w.close(false, 4);
}

void writeFailure(Writer& w, const FailedFileRecord& r) {
  w.raw("{");
  w.member("file_id", true, 6).str(r.FileID.str());
  w.member("updated_at", false, 6).str(r.UpdatedAt.rfc3339Nano());
  w.member("attempts", false, 6).num(r.Attempts);
  w.member("last_error", false, 6).str(r.LastError);
  w.member("last_attempt", false, 6).str(r.LastAttempt.rfc3339Nano());
  w.close(false, 4);
}

// Entries come out in std::map key order, which is sorted. That order lets the reader's end-hinted
// inserts take amortised constant time. An empty map is written as {}.
template <class Map, class Fn>
void writeMap(Writer& w, const Map& map, Fn writeValue) {
  w.raw("{");
  bool first = true;
  for (const auto& [key, rec] : map) {
    w.member(key, first, 4);
    writeValue(w, *rec);
    first = false;
  }
  w.close(map.empty(), 2);
}

}  // namespace

// version and last_checkpoint are always written, so the top-level object never closes as empty.
// failed_files is left out entirely when there are no failures.
void writeStateJson(int64_t version, const Time& lastCheckpoint, const FileMap& files, const FailureMap& failed,
                    const std::function<void(std::string_view)>& sink) {
  Writer w(sink);
  w.raw("{");
  w.member("version", true, 2).num(version);
  w.member("last_checkpoint", false, 2).str(lastCheckpoint.rfc3339Nano());
  writeMap(w.member("files", false, 2), files, writeRecord);
  if (!failed.empty()) writeMap(w.member("failed_files", false, 2), failed, writeFailure);
  w.close(false, 0);
  // Sends whatever is still buffered below the chunk threshold; without this call the tail of the
  // document would never reach the sink.
  w.flush();
}

// ---- reading ----

namespace {

// Field values go straight into the records. A value of another type than the one
// written goes through the shared field readers, which accept what they can (an
// integral float, say) and otherwise fail with their usual message. Null leaves the
// field as it was.
Json single(const char* key, Json& v) {
  // Wraps the value in a one-member object so it can go through the shared json:: field readers,
  // which read a named member of an object.
  Json o = Json::object();
  o[key] = std::move(v);
  return o;
}

void takeString(std::string& dst, Json& v, const char* key) {
  // The string is moved out of the event value, which leaves v emptied; scalar() does not use v
  // after this call.
  if (v.is_string()) dst = std::move(v.get_ref<std::string&>());
  else dst = json::getString(single(key, v), key);
}

void takeInt(int64_t& dst, Json& v, const char* key) {
  // A float such as 12.0 takes the json::getInt path. Only the full decoder delivers such a value,
  // because the fast scanner hands fractions over to it.
  if (v.is_number_integer()) dst = v.get<int64_t>();
  else dst = json::getInt(single(key, v), key);
}

void takeBool(bool& dst, Json& v, const char* key) {
  if (v.is_boolean()) dst = v.get<bool>();
  else dst = json::getBool(single(key, v), key);
}

void takeUuid(Uuid& dst, Json& v, const char* key) {
  if (v.is_string()) dst = Uuid::parse(v.get_ref<const std::string&>());
  else dst = json::getUuid(single(key, v), key);
}

void takeTime(Time& dst, Json& v, const char* key) {
  if (v.is_string()) dst = Time::parse(v.get_ref<const std::string&>());
  else dst = json::getTime(single(key, v), key);
}

void setRecordField(FileRecord& r, std::string_view key, Json& v) {
  // Null keeps the field's earlier value or its default, and unknown keys are ignored. A repeated
  // key overwrites the earlier value.
  if (v.is_null()) return;
  if (key == "file_id") takeUuid(r.FileID, v, "file_id");
  else if (key == "path_hash_b64") takeString(r.PathHashB64, v, "path_hash_b64");
  else if (key == "plaintext_checksum") takeString(r.PlaintextChecksum, v, "plaintext_checksum");
  else if (key == "size_bytes") takeInt(r.SizeBytes, v, "size_bytes");
  else if (key == "storage_key") takeString(r.StorageKey, v, "storage_key");
  else if (key == "updated_at") takeTime(r.UpdatedAt, v, "updated_at");
  else if (key == "mtime_unix") takeInt(r.MtimeUnix, v, "mtime_unix");
  else if (key == "device_bound") takeBool(r.DeviceBound, v, "device_bound");
}

void setFailureField(FailedFileRecord& r, std::string_view key, Json& v) {
  if (v.is_null()) return;
  if (key == "file_id") takeUuid(r.FileID, v, "file_id");
  else if (key == "updated_at") takeTime(r.UpdatedAt, v, "updated_at");
  else if (key == "attempts") takeInt(r.Attempts, v, "attempts");
  else if (key == "last_error") takeString(r.LastError, v, "last_error");
  else if (key == "last_attempt") takeTime(r.LastAttempt, v, "last_attempt");
}

// Event-driven decoder. The known top-level scalars are kept in a small document for
// the shared field readers; the records of the two maps are decoded as their fields
// arrive, into sorted maps; everything else is skipped.
class StateReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled while the document is read: the maps entry by entry, and Version and LastCheckpoint
  // only when the root object closes.
  StateContents result;
  // fail() stores the first error here. It is also the only place any handler returns false, so a
  // stopped parse always has this set.
  std::optional<Error> failure;

  // Every scalar event becomes a Json value and goes to scalar(), which uses depth_ to decide
  // where the value belongs.
  bool null() override { return scalar(Json()); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(Json()); }

  // Keys are remembered per level: top-level names at depth 1, file keys or failure ids at depth
  // 2, and record field names at depth 3. Keys inside skipped values are dropped.
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    switch (depth_) {
      case 1: topKey_ = std::move(k); break;
      case 2: entryKey_ = std::move(k); break;
      case 3: fieldKey_ = std::move(k); break;
      default: break;
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return closeContainer(); }

  // Closing a record at depth 3 stores it, and closing the root at depth 1 reads the top-level
  // scalars. Both happen before closeContainer lowers depth_.
  bool end_object() override {
    if (skip_ > 0) return closeContainer();
    if (depth_ == 3) finishEntry();
    if (depth_ == 1) finishTop();
    return closeContainer();
  }

  // Turns the decoder's exception into an Error with the usual message and stops the parse;
  // readStateJson then throws it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(Error(jsonErrorMessage(e)));
  }

 private:
  enum class Map { None, Files, Failed };

  // Only the first error is kept, so a later one cannot replace the message that explains why the
  // parse stopped.
  bool fail(Error e) {
    if (!failure) failure = std::move(e);
    return false;
  }

  // A value at the current position; containers arrive through open().
  bool scalar(Json v) {
    if (skip_ > 0) return true;
    switch (depth_) {
      case 0:
        // A null root is accepted and contributes no fields; any other scalar at the root fails.
        if (!v.is_null()) return fail(Error("json: cannot unmarshal non-object into the state"));
        return true;
      case 1:
        // A repeated top-level key overwrites the earlier value, so the last version or
        // last_checkpoint wins. Null under files or failed_files adds no entries, and scalars
        // under unknown keys are ignored.
        if (topKey_ == "version" || topKey_ == "last_checkpoint") {
          top_[topKey_] = std::move(v);
        } else if ((topKey_ == "files" || topKey_ == "failed_files") && !v.is_null()) {
          return fail(errorf("json: cannot unmarshal non-object into field \"{}\"", topKey_));
        }
        return true;
      case 2:
        if (!v.is_null()) return fail(errorf("json: cannot unmarshal non-object into the record of \"{}\"", entryKey_));
        return true;  // a null entry carries nothing to remember
      case 3:
        // map_ is Files or Failed here, because depth 3 is reached only after case 2 has created
        // the matching record.
        if (map_ == Map::Files) setRecordField(*record_, fieldKey_, v);
        else setFailureField(*failure_, fieldKey_, v);
        return true;
      default:
        return true;
    }
  }

  // A kept container raises depth_; any other container starts a skip. For example, "extra": {"a":
  // [1]} at the top level sets skip_ to 1, the array raises it to 2, and the two closes bring it
  // back to 0 with depth_ still at 1.
  bool open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    bool keep = false;
    switch (depth_) {
      case 0:
        if (!object) return fail(Error("json: cannot unmarshal non-object into the state"));
        keep = true;
        break;
      case 1:
        if (topKey_ == "files" || topKey_ == "failed_files") {
          if (!object) return fail(errorf("json: cannot unmarshal non-object into field \"{}\"", topKey_));
          // map_ tells the events at depths 2 and 3 which record type to build and which field
          // setter to use.
          map_ = topKey_ == "files" ? Map::Files : Map::Failed;
          keep = true;
        } else if (topKey_ == "version" || topKey_ == "last_checkpoint") {
          // Kept as an empty container so the field reader reports the wrong type.
          top_[topKey_] = object ? Json::object() : Json::array();
        }
        break;
      case 2:
        if (map_ == Map::None) break;
        if (!object) return fail(errorf("json: cannot unmarshal non-object into the record of \"{}\"", entryKey_));
        // Each entry gets a fresh record. finishEntry moves it into the result, so no two entries
        // share a record.
        if (map_ == Map::Files) record_ = std::make_shared<FileRecord>();
        else failure_ = std::make_shared<FailedFileRecord>();
        keep = true;
        break;
      case 3: {
        // Passed on as an empty container so a known field reports the wrong type.
        Json placeholder = object ? Json::object() : Json::array();
        if (map_ == Map::Files) setRecordField(*record_, fieldKey_, placeholder);
        else setFailureField(*failure_, fieldKey_, placeholder);
        break;
      }
      default:
        break;
    }
    // A container that is not kept counts as the first skip level, so its own closing event brings
    // skip_ back to 0.
    if (keep) ++depth_;
    else skip_ = 1;
    return true;
  }

  bool closeContainer() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // Closing the map at depth 2 clears map_, so later top-level events are not taken as parts of
    // records.
    if (depth_ == 2) map_ = Map::None;
    --depth_;
    return true;
  }

  void finishEntry() {
    if (map_ == Map::Files) {
      // The end hint keeps each insert cheap when keys arrive sorted, as writeMap emits them. A
      // repeated key replaces the earlier record.
      result.Files.insert_or_assign(result.Files.end(), entryKey_, std::move(record_));
    } else if (map_ == Map::Failed) {
      result.FailedFiles.insert_or_assign(result.FailedFiles.end(), entryKey_, std::move(failure_));
    }
  }

  void finishTop() {
    // Runs once the root closes, when top_ holds the last value seen for each key. The shared
    // readers decide how a missing or mistyped value is handled.
    result.Version = json::getInt(top_, "version");
    // For example, "version": 0 is read as 0 and stored as 1.
    if (result.Version == 0) result.Version = 1;
    result.LastCheckpoint = json::getTime(top_, "last_checkpoint");
  }

  int depth_ = 0;  // containers entered and kept
  int skip_ = 0;   // containers entered inside an ignored value
  Map map_ = Map::None;
  std::string topKey_, entryKey_, fieldKey_;
  Json top_ = Json::object();
  std::shared_ptr<FileRecord> record_;
  std::shared_ptr<FailedFileRecord> failure_;
};

}  // namespace

StateContents readStateJson(std::string_view text) {
  // Empty or whitespace-only text, such as "\n  ", fails here with end-of-input wording before
  // either pass runs.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    throw Error("unexpected end of JSON input");
  }
  StateReader fast;
  ScanResult scanned = scanJson(text, fast);
  // An error recorded during the fast pass is final, and a scan that stopped always has one.
  if (fast.failure) throw *fast.failure;
  if (scanned == ScanResult::Done) return std::move(fast.result);

  // A fresh reader is needed because the fast one holds the partial result of the prefix it saw,
  // along with its counters at the point where it gave up.
  StateReader full;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &full);
  if (full.failure) throw *full.failure;
  // A rejection that no handler recorded gets this generic message.
  if (!ok) throw Error("invalid state document");
  return std::move(full.result);
}

}  // namespace murkle::config
