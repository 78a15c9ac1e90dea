/*
 * Exercises the sync state kept in state.json under the scratch config directory from
 * TempHomeTest. loadState reads the file or starts fresh, save writes canonical indented JSON
 * through a temporary file and a rename, and marshal and unmarshal give the same text in memory.
 * Records are shared objects held by path with a lookup by id, so the tests check that path
 * aliases differing in case, slash direction or Unicode form resolve together, and that the id
 * lookup follows replacements, deletions and moves. Failure records are counted per remote
 * version, and resetLocalSyncState writes a fresh file and drops the runtime heartbeat.
 */
#include "config/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "config/temp_home.h"

namespace murkle::config {
namespace {

using StateTest = TempHomeTest;

// Fixed ids, so expected JSON text and key order can be written out literally.
const Uuid kA = Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kB = Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kC = Uuid::parse("33333333-3333-4333-8333-333333333333");

// The exact text save produces for an empty state: files is written as an empty object and no
// failed_files key appears when there are no failures.
const char* const kFreshText =
    "{\n"
    "  \"version\": 1,\n"
    "  \"last_checkpoint\": \"0001-01-01T00:00:00Z\",\n"
    "  \"files\": {}\n"
    "}";

// Runs fn and returns the text of an Error it throws, or "(no error)" when it returns normally;
// exceptions of other types are not caught and fail the test.
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

// Builds a record with only an id and a size; the other fields keep their defaults, which the
// round-trip test shows written as empty strings, the zero time and mtime 0, with device_bound
// left out while false.
FileRecord record(const Uuid& id, int64_t size = 1) {
  FileRecord r;
  r.FileID = id;
  r.SizeBytes = size;
  return r;
}

// Builds one "path": {"file_id": ...} member of a files object; path is pasted in unescaped, so
// callers pass JSON-escaped text, e.g. "a\\\\b.txt" in C++ source is a\\b.txt in the file and
// a\b.txt after parsing.
std::string recordJson(const std::string& path, const Uuid& id) {
  return "\"" + path + "\": {\"file_id\": \"" + id.str() + "\"}";
}

// Loading creates the config directory, which TempHomeTest does not, but leaves it empty: a
// missing file is not an error and is not written back.
TEST_F(StateTest, MissingFileGivesFreshStateAndWritesNothing) {
  State st = loadState();
  EXPECT_EQ(st.Version, 1);
  EXPECT_TRUE(st.LastCheckpoint.isZero());
  EXPECT_EQ(st.fileCount(), 0u);
  EXPECT_TRUE(st.failureSnapshot().empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// An empty object takes every default; saving then writes kFreshText with mode 0600 and leaves no
// temporary file beside it.
TEST_F(StateTest, EmptyObjectLoadsAsFreshAndSavesCanonically) {
  writeConfigFile("state.json", "{}");
  State st = loadState();
  EXPECT_EQ(st.Version, 1);
  st.save();
  EXPECT_EQ(readFile(file("state.json")), kFreshText);
  EXPECT_EQ(modeOf(file("state.json")), 0600u);
  EXPECT_FALSE(pathExists(file("state.json.tmp")));
}

// A version above 1 is kept as read rather than lowered, and null for files is taken as no files.
TEST_F(StateTest, NewerVersionIsKept) {
  writeConfigFile("state.json", R"({"version": 2, "files": null})");
  State st = loadState();
  EXPECT_EQ(st.Version, 2);
  st.save();
  EXPECT_NE(readFile(file("state.json")).find("\"version\": 2,"), std::string::npos);
}

// Fields are written in a fixed order, files sorted by path (a.txt before b/Report.txt) and
// failures keyed by their id; times keep the offset and fraction they were parsed with, so +02:00
// and .5 are written back unchanged rather than converted to UTC.
TEST_F(StateTest, RoundTripWritesEveryFieldInOrder) {
  State st;
  st.LastCheckpoint = Time::parse("2024-03-01T10:00:00.5+02:00");
  FileRecord r = record(kA, 42);
  r.PathHashB64 = "aGFzaA==";
  r.PlaintextChecksum = "abc123";
  r.StorageKey = "objects/x";
  r.UpdatedAt = Time::parse("2024-03-01T08:00:00.123456789Z");
  r.MtimeUnix = 1709280000;
  r.DeviceBound = true;
  st.set("b/Report.txt", r);
  st.set("a.txt", record(kB));
  // recordFailure hands back the stored record itself, so setting LastAttempt through it changes
  // what save writes.
  auto failure = st.recordFailure(kC, Time::parse("2024-03-01T09:00:00Z"), "download: boom");
  failure->LastAttempt = Time::parse("2024-03-01T11:00:00+01:00");
  st.save();
  EXPECT_EQ(readFile(file("state.json")), R"({
  "version": 1,
  "last_checkpoint": "2024-03-01T10:00:00.5+02:00",
  "files": {
    "a.txt": {
      "file_id": "22222222-2222-4222-8222-222222222222",
      "path_hash_b64": "",
      "plaintext_checksum": "",
      "size_bytes": 1,
      "storage_key": "",
      "updated_at": "0001-01-01T00:00:00Z",
      "mtime_unix": 0
    },
    "b/Report.txt": {
      "file_id": "11111111-1111-4111-8111-111111111111",
      "path_hash_b64": "aGFzaA==",
      "plaintext_checksum": "abc123",
      "size_bytes": 42,
      "storage_key": "objects/x",
      "updated_at": "2024-03-01T08:00:00.123456789Z",
      "mtime_unix": 1709280000,
      "device_bound": true
    }
  },
  "failed_files": {
    "33333333-3333-4333-8333-333333333333": {
      "file_id": "33333333-3333-4333-8333-333333333333",
      "updated_at": "2024-03-01T09:00:00Z",
      "attempts": 1,
      "last_error": "download: boom",
      "last_attempt": "2024-03-01T11:00:00+01:00"
    }
  }
})");
  // Reading back must give equal records and failures and the same marshal text, so no field is
  // lost or reformatted on a second pass.
  State back = loadState();
  EXPECT_EQ(back.LastCheckpoint, st.LastCheckpoint);
  ASSERT_TRUE(back.get("b/Report.txt"));
  EXPECT_EQ(*back.get("b/Report.txt"), r);
  EXPECT_EQ(*back.getFailure(kC), *failure);
  EXPECT_EQ(back.marshal(), st.marshal());
}

// Unknown keys are skipped at any depth, a null record is dropped, and for duplicate keys the last
// value wins: version ends as 4 and a.txt holds kB with size 6, so kA is no longer found by id.
TEST_F(StateTest, DecoderSkipsUnknownKeysAndKeepsLastDuplicate) {
  writeConfigFile("state.json", R"({
    "future": {"files": {"ghost": {"file_id": "x"}}, "list": [[{}], 1]},
    "files": {
      "a.txt": {"file_id": "11111111-1111-4111-8111-111111111111", "extra": {"size_bytes": "no"}, "size_bytes": 5},
      "gone.txt": null,
      "a.txt": {"file_id": "22222222-2222-4222-8222-222222222222", "size_bytes": 6, "tags": [1, {"a": []}]}
    },
    "failed_files": {"33333333-3333-4333-8333-333333333333": {"attempts": 2, "last_error": "x", "why": {}}},
    "version": 3,
    "version": 4
  })");
  State st = loadState();
  EXPECT_EQ(st.Version, 4);
  auto files = st.snapshot();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at("a.txt")->FileID, kB);
  EXPECT_EQ(files.at("a.txt")->SizeBytes, 6);
  EXPECT_EQ(st.fileByID(kB), files.at("a.txt"));
  EXPECT_FALSE(st.fileByID(kA));
  // A failure entry with no file_id or updated_at still loads under its map key with the attempts
  // it states.
  ASSERT_TRUE(st.getFailure(kC));
  EXPECT_EQ(st.getFailure(kC)->Attempts, 2);

  // A top-level null loads as a fresh state, the same as an empty object.
  writeConfigFile("state.json", "null");
  EXPECT_EQ(loadState().marshal(), kFreshText);
}

TEST_F(StateTest, OddTextIsWrittenAsValidEscapedJson) {
  State st;
  // The string is split after \xFE because a C++ hex escape takes every following hex digit, and
  // the b of byte would join it.
  const std::string odd[] = {"quote\"back\\slash", "tab\tnew\nline\x01\x7f", "caf\xC3\xA9 \xE2\x9C\x93",
                             "bad\xFF\xFE" "byte"};
  for (const std::string& path : odd) st.set(path, record(Uuid::newV4()));
  st.recordFailure(kA, Time(), "line one\nline \"two\"");
  std::string text = st.marshal();
  // The document writer, given the parsed text, spells it identically.
  EXPECT_EQ(dumpIndented(parseJson(text)), text);
  // Invalid UTF-8 does not survive: each of the two bad bytes comes back as U+FFFD (EF BF BD), so
  // four keys remain and the first three return byte for byte while the last is spelled
  // differently.
  State back = State::unmarshal(text);
  auto keys = back.snapshot();
  ASSERT_EQ(keys.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(keys.count(odd[i])) << odd[i];
  EXPECT_TRUE(keys.count("bad\xEF\xBF\xBD\xEF\xBF\xBD" "byte"));
  EXPECT_EQ(back.getFailure(kA)->LastError, "line one\nline \"two\"");
}

// error holds only a prefix, matched by rfind(prefix, 0) == 0, so parser detail after it may vary;
// after each failure the file must still hold the original text.
TEST_F(StateTest, UnreadableOrCorruptFileFailsAndStaysUntouched) {
  struct Case {
    const char* text;
    const char* error;  // prefix
  };
  const Case cases[] = {
      {"not json", "parse state: "},
      {"", "parse state: unexpected end of JSON input"},
      {R"({"files": []})", "parse state: json: cannot unmarshal non-object into field \"files\""},
      {R"({"files": {"a": 7}})", "parse state: json: cannot unmarshal non-object into the record of \"a\""},
      {R"({"files": {"a": {"file_id": "zz"}}})", "parse state: invalid UUID length: 2"},
      {R"({"last_checkpoint": "yesterday"})", "parse state: "},
      {R"({"version": {"n": 1}})", "parse state: json: cannot unmarshal object into field \"version\" of type integer"},
      {R"({"files": {"a": {"size_bytes": [1]}}})",
       "parse state: json: cannot unmarshal array into field \"size_bytes\""},
      {"[]", "parse state: json: cannot unmarshal non-object into the state"},
      {"{} {}", "parse state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfigFile("state.json", c.text);
    std::string text = errorText([] { loadState(); });
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    EXPECT_EQ(readFile(file("state.json")), c.text);
  }
  // A directory in place of the file fails at reading rather than parsing, so the message starts
  // with read state instead.
  std::filesystem::remove(file("state.json"));
  makeDirs(file("state.json"), 0700);
  EXPECT_EQ(errorText([] { loadState(); }), "read state: read " + file("state.json") + ": is a directory");
}

// Replacing state.json with a non-empty directory makes the final rename fail after the temporary
// file has been written.
TEST_F(StateTest, FailedSaveKeepsPreviousFileAndLeavesNothingBehind) {
  State st;
  st.set("keep.txt", record(kA));
  st.save();
  std::string before = readFile(file("state.json"));

  // A rename that fails is reported as it is; the temporary file goes with it.
  std::filesystem::remove(file("state.json"));
  makeDirs(file("state.json") + "/occupied", 0700);
  st.set("more.txt", record(kB));
  std::string text = errorText([&] { st.save(); });
  // The temporary name carries a suffix after .tmp., and the error names both the source and the
  // target.
  EXPECT_EQ(text.rfind("rename " + file("state.json.tmp."), 0), 0u) << text;
  EXPECT_NE(text.find(" " + file("state.json") + ": "), std::string::npos) << text;
  // No entry containing .tmp may remain once the failed save has returned.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// Saves running side by side (a daemon and a one-shot pass) never publish each
// other's half-written file: whatever a reader sees is one whole state.
TEST_F(StateTest, ConcurrentSavesNeverTearTheFile) {
  // 2000 entries per state make each file large, so a write published before it was whole would be
  // caught by the reader loop.
  State a, b;
  for (int i = 0; i < 2000; ++i) a.set("a/" + std::to_string(i) + ".txt", record(kA));
  for (int i = 0; i < 2000; ++i) b.set("b/" + std::to_string(i) + ".txt", record(kB));
  // Saving a first means the file already holds the whole A text before the threads start, so
  // every read has a whole state to compare against.
  a.save();
  const std::string wholeA = a.marshal(), wholeB = b.marshal();
  std::atomic<int> running{2}, failures{0};
  auto saver = [&](State& s) {
    for (int i = 0; i < 25; ++i) {
      try {
        s.save();
      } catch (const std::exception&) {
        ++failures;
      }
    }
    --running;
  };
  // std::ref is needed because std::thread copies its arguments, and saver takes a reference.
  std::thread ta(saver, std::ref(a)), tb(saver, std::ref(b));
  int torn = 0;
  while (running > 0) {
    std::string text = readFile(file("state.json"));
    // A read counts as torn when it matches neither whole text.
    torn += text != wholeA && text != wholeB;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failures, 0);
}

// set with an alias replaces the existing entry and the stored key takes the newest spelling;
// lookups ignore case and treat a backslash as a slash.
TEST_F(StateTest, SetAndGetTolerateAliases) {
  State st;
  st.set("docs/report.txt", record(kA));
  st.set("Docs/Report.txt", record(kB));
  auto keys = st.snapshot();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, "Docs/Report.txt");
  for (const char* alias : {"docs/report.txt", "Docs/Report.txt", "DOCS\\REPORT.TXT"}) {
    ASSERT_TRUE(st.get(alias)) << alias;
    EXPECT_EQ(st.get(alias)->FileID, kB) << alias;
  }
  EXPECT_FALSE(st.fileByID(kA));
  EXPECT_EQ(st.fileByID(kB), st.get("docs/report.txt"));
  // A longer path that merely starts with the same text is not an alias.
  EXPECT_FALSE(st.get("docs/report.txt.bak"));

  // Precomposed é and e plus a combining accent, in different case, are one alias: the count goes
  // from 1 to 2, not 3, and an uppercase É finds the later record, kA.
  st.set("caf\xC3\xA9", record(kC));
  st.set("Cafe\xCC\x81", record(kA));
  EXPECT_EQ(st.fileCount(), 2u);
  EXPECT_EQ(st.get("CAF\xC3\x89")->FileID, kA);
}

TEST_F(StateTest, LoadedAliasesAreFoundAndDeletedTogether) {
  writeConfigFile("state.json", "{\"files\": {" + recordJson("A/b.txt", kA) + ", " + recordJson("a/b.txt", kB) +
                                    ", " + recordJson("a\\\\b.txt", kC) + ", " + recordJson("a/c.txt", kC) + "}}");
  // Loaded keys are kept as written even when they are aliases, so this state holds four entries,
  // in byte order A/b.txt, a/b.txt, a/c.txt and a\b.txt.
  State st = loadState();
  // The exact key wins; any other alias gives the first in key order.
  EXPECT_EQ(st.get("a/b.txt")->FileID, kB);
  EXPECT_EQ(st.get("a\\b.txt")->FileID, kC);
  // There is no exact match for a/B.TXT, so A/b.txt wins because A (0x41) sorts before a (0x61).
  EXPECT_EQ(st.get("a/B.TXT")->FileID, kA);
  // Two keys with one id: the first in key order ("/" sorts before "\\").
  EXPECT_EQ(st.fileByID(kC), st.get("a/c.txt"));

  // del removes every alias of the path at once: A/b.txt, a/b.txt and a\b.txt go, leaving only
  // a/c.txt.
  st.del("a/B.txt");
  auto left = st.snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, "a/c.txt");
  EXPECT_EQ(st.fileByID(kC), st.get("a/c.txt"));
  EXPECT_FALSE(st.fileByID(kA));
  // Deleting a path with no entry changes nothing and does not throw.
  st.del("nothing/here");
  EXPECT_EQ(st.fileCount(), 1u);
}

// snapshot hands out the same record objects the state holds, so a change through one is seen
// through get.
TEST_F(StateTest, RecordsAreSharedAndIdChangesNeverLeaveStaleEntries) {
  State st;
  st.set("x.txt", record(kA));
  auto snap = st.snapshot();
  snap.at("x.txt")->SizeBytes = 99;
  EXPECT_EQ(st.get("x.txt")->SizeBytes, 99);

  // An id changed in place (against the rule) must not leave the id index pointing
  // at a removed key, nor find the record under its old id.
  st.get("x.txt")->FileID = kB;
  // After the id is changed in place, looking up the old id must miss rather than return a record
  // whose id is now kB.
  EXPECT_FALSE(st.fileByID(kA));
  st.del("X.TXT");
  EXPECT_FALSE(st.fileByID(kA));
  EXPECT_FALSE(st.fileByID(kB));
  // Setting a new path makes its id findable again.
  st.set("y.txt", record(kA));
  EXPECT_EQ(st.fileByID(kA), st.get("y.txt"));

  // A moved state keeps working; the source is fresh again.
  State moved = std::move(st);
  EXPECT_EQ(moved.fileByID(kA), moved.get("Y.txt"));
  // Y.TXT is an alias of the moved y.txt, so this replaces it and the count stays at 1.
  moved.set("Y.TXT", record(kB));
  EXPECT_EQ(moved.fileCount(), 1u);
  EXPECT_EQ(st.fileCount(), 0u);  // NOLINT(bugprone-use-after-move)
}

// v1 and v1Elsewhere are the same instant (12:00Z equals 14:00+02:00), so they count as one remote
// version; v2 is one second later and starts a new count.
TEST_F(StateTest, FailureAttemptsCountPerRemoteVersion) {
  State st;
  Time v1 = Time::parse("2024-05-01T12:00:00Z");
  Time v1Elsewhere = Time::parse("2024-05-01T14:00:00+02:00");
  Time v2 = Time::parse("2024-05-01T12:00:01Z");
  auto first = st.recordFailure(kA, v1, "e1");
  auto second = st.recordFailure(kA, v1Elsewhere, "e2");
  // The same record is updated, not replaced: attempts reach 2, the newest error is kept and
  // LastAttempt is filled in by recordFailure itself.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->Attempts, 2);
  EXPECT_EQ(second->LastError, "e2");
  EXPECT_FALSE(second->LastAttempt.isZero());

  // A new remote version replaces the entry: attempts restart at 1 and getFailure returns the new
  // record.
  auto third = st.recordFailure(kA, v2, "e3");
  EXPECT_EQ(third->Attempts, 1);
  EXPECT_EQ(third->UpdatedAt, v2);
  EXPECT_EQ(st.getFailure(kA), third);

  st.clearFailure(kA);
  // Clearing an id that has no failure is allowed and does nothing.
  st.clearFailure(kB);
  EXPECT_FALSE(st.getFailure(kA));
  // With no failures left the saved text equals kFreshText, so an empty failed_files map is not
  // written.
  st.save();
  EXPECT_EQ(readFile(file("state.json")), kFreshText);
}

TEST_F(StateTest, ResetWritesFreshStateAndRemovesHeartbeat) {
  // Corrupt content does not stop a reset: state.json is replaced with fresh text, and a missing
  // runtime.json is not an error.
  writeConfigFile("state.json", "corrupt");
  writeConfigFile("config.json", "{}");
  writeConfigFile("paused", "");
  resetLocalSyncState();  // no runtime.json yet
  EXPECT_EQ(readFile(file("state.json")), kFreshText);

  writeConfigFile("runtime.json", "{}");
  resetLocalSyncState();
  // Only the heartbeat goes; config.json and the paused marker are left in place.
  EXPECT_FALSE(pathExists(file("runtime.json")));
  EXPECT_TRUE(pathExists(file("config.json")));
  EXPECT_TRUE(pathExists(file("paused")));

  // A non-empty directory named runtime.json cannot be removed, and that failure comes back under
  // the remove runtime heartbeat prefix.
  makeDirs(file("runtime.json") + "/busy", 0700);
  EXPECT_EQ(errorText([] { resetLocalSyncState(); }),
            "remove runtime heartbeat: remove " + file("runtime.json") + ": is a directory");
}

}  // namespace
}  // namespace murkle::config
