// File versions with compare-and-set, deletions, the delta and its paging,
// presigned object transfers and storage clean-up.

#include <httplib.h>

#include "server_fixture.h"

namespace murkle::server {
namespace {

using testing::Account;
using testing::apiErrorOf;
using testing::Device;
using testing::randomB64;
using testing::randomHex64;
using testing::RunningServer;
using testing::TempDir;

// The devices are optionals so SetUp can enroll them after the account exists.
class FilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  RunningServer server{dir.path() + "/data"};
  Account account{server.url(), "files@example.com"};
  std::optional<Device> a, b;

  void SetUp() override {
    account.create();
    a = account.enroll();
    b = account.enroll();
  }

  // Pages Delta at 500 a page until the cursor comes back empty, collecting every file newer than
  // since.
  std::vector<api::DeltaFile> everything(const api::Client& c, const Time& since = Time()) {
    std::vector<api::DeltaFile> out;
    std::string cursor;
    do {
      auto page = c.Delta(since, cursor, 500);
      out.insert(out.end(), page.files.begin(), page.files.end());
      cursor = page.cursor;
    } while (!cursor.empty());
    return out;
  }
};

TEST_F(FilesTest, RecordingIsCompareAndSetOnTheCurrentChecksum) {
  std::string path = randomB64(32);
  std::string v1 = randomHex64(), v2 = randomHex64(), v3 = randomHex64();
  // The put helper uploads and records a version, and the response echoes the path hash.
  auto r1 = Account::put(a->client, path, v1);
  EXPECT_EQ(r1.pathHash, path);

  // Missing or stale bases lose, and the answer carries the winner.
  for (std::string base : {std::string(), randomHex64()}) {
    auto e = apiErrorOf([&] { Account::put(b->client, path, v2, base); });
    EXPECT_EQ(e.status(), 409);
    ASSERT_TRUE(e.current().has_value());
    EXPECT_EQ(e.current()->checksum, v1);
    EXPECT_EQ(e.current()->fileId, r1.fileId);
    EXPECT_TRUE(e.current()->updatedAt.sameInstant(r1.updatedAt));
  }
  // With the right base b wins; the new version keeps the file id and gets a later timestamp.
  auto r2 = Account::put(b->client, path, v2, v1);
  EXPECT_EQ(r2.fileId, r1.fileId);
  EXPECT_TRUE(r2.updatedAt.after(r1.updatedAt));

  // Only the current version is listed.
  auto files = everything(a->client);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].checksum, v2);
  EXPECT_FALSE(files[0].isDeleted);

  // Deletion: 409 on a stale base, then a deletion version, then 404.
  EXPECT_EQ(apiErrorOf([&] { a->client.DeleteFile(v1, r1.fileId); }).status(), 409);
  a->client.DeleteFile(v2, r1.fileId);
  EXPECT_EQ(apiErrorOf([&] { a->client.DeleteFile(v2, r1.fileId); }).status(), 404);
  EXPECT_EQ(apiErrorOf([&] { a->client.DeleteFile("", Uuid::newV4()); }).status(), 404);
  // since is exclusive, so only the deletion version appears, marked deleted and still carrying
  // its encrypted path.
  files = everything(a->client, r2.updatedAt);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].isDeleted);
  EXPECT_FALSE(files[0].encryptedPath.empty());

  // An edit made before the deletion was seen still lands: it wins over the delete.
  auto r3 = Account::put(b->client, path, v3, v2);
  EXPECT_EQ(r3.fileId, r1.fileId);
  EXPECT_EQ(everything(a->client).at(0).checksum, v3);
  // An empty base deletes regardless of the current checksum.
  a->client.DeleteFile("", r1.fileId);  // no base: unconditional
}

TEST_F(FilesTest, ConflictCopiesNameTheirDevice) {
  auto up = a->client.PresignUpload("c.enc");
  a->client.putToPresigned(up.uploadUrl, asBytes("x"));
  // The final true marks the record as a conflict copy, and other devices see the id of the device
  // that made it.
  a->client.RecordFile(api::RecordFileReq{randomB64(40), randomB64(32), randomHex64(), randomHex64(), 1,
                                          up.storageKey, "", true});
  auto f = everything(b->client).at(0);
  EXPECT_TRUE(f.isConflictCopy);
  EXPECT_EQ(f.conflictSourceDeviceId, a->enrolled.deviceId.str());
}

TEST_F(FilesTest, RecordsAreValidated) {
  auto up = a->client.PresignUpload("v.enc");
  a->client.putToPresigned(up.uploadUrl, asBytes("body"));
  // The size 4 matches the uploaded "body".
  auto good = api::RecordFileReq{randomB64(40), randomB64(32), randomHex64(), randomHex64(), 4, up.storageKey, "", false};
  // Presigned but never uploaded.
  auto notUploaded = a->client.PresignUpload("n.enc").storageKey;
  // An object uploaded by a different account.
  Device other = Account(server.url(), "other@example.com").create().enroll();
  auto foreign = other.client.PresignUpload("f.enc");
  other.client.putToPresigned(foreign.uploadUrl, asBytes("body"));

  struct Case {
    const char* name;
    std::function<void(api::RecordFileReq&)> change;
    const char* code;
  } cases[] = {
      {"short path hash", [](auto& r) { r.pathHash = randomB64(31); }, "INVALID_FIELD"},
      {"upper-case checksum", [](auto& r) { r.checksum = "AB" + randomHex64().substr(2); }, "INVALID_FIELD"},
      {"short base", [](auto& r) { r.baseChecksum = "abc"; }, "INVALID_FIELD"},
      {"negative size", [](auto& r) { r.sizeBytes = -1; }, "INVALID_FIELD"},
      {"not base64 path", [](auto& r) { r.encryptedPath = "%%%"; }, "INVALID_FIELD"},
      {"made-up storage key", [](auto& r) { r.storageKey = "../../etc/passwd"; }, "INVALID_FIELD"},
      {"never uploaded", [&](auto& r) { r.storageKey = notUploaded; }, "OBJECT_NOT_UPLOADED"},
      {"other account's object", [&](auto& r) { r.storageKey = foreign.storageKey; }, "OBJECT_NOT_UPLOADED"},
  };
  // Each case changes one field of a copy of the valid request. All of them are 400, and the code
  // separates malformed fields from missing objects; another account's object is reported exactly
  // like one never uploaded.
  for (const auto& tc : cases) {
    auto req = good;
    tc.change(req);
    auto e = apiErrorOf([&] { a->client.RecordFile(req); });
    EXPECT_EQ(e.status(), 400) << tc.name;
    EXPECT_EQ(e.code(), tc.code) << tc.name;
  }
  // The untouched request is accepted afterwards, so each case failed only because of its own
  // change.
  a->client.RecordFile(good);
  // A file name with path segments is refused, and another account's object cannot be downloaded.
  EXPECT_EQ(apiErrorOf([&] { a->client.PresignUpload("../x"); }).code(), "INVALID_FIELD");
  EXPECT_EQ(apiErrorOf([&] { a->client.PresignDownload(foreign.storageKey); }).status(), 404);
}

TEST_F(FilesTest, DeltaPagesThroughManyVersionsWithOneFixedSince) {
  auto up = a->client.PresignUpload("shared.enc");
  a->client.putToPresigned(up.uploadUrl, asBytes("body"));
  // Starting one second early puts every record strictly after since.
  Time start = Time::nowUTC().addSeconds(-1);
  std::vector<Time> times;
  for (int i = 0; i < 1200; ++i) {
    auto r = a->client.RecordFile(api::RecordFileReq{randomB64(40), randomB64(32), randomHex64(), randomHex64(), 4,
                                                     up.storageKey, "", false});
    times.push_back(r.updatedAt);
  }
  std::vector<size_t> pageSizes;
  std::vector<api::DeltaFile> all;
  std::string cursor;
  do {
    auto page = b->client.Delta(start, cursor, 500);
    pageSizes.push_back(page.files.size());
    all.insert(all.end(), page.files.begin(), page.files.end());
    cursor = page.cursor;
  } while (!cursor.empty());
  // With a limit of 500, the 1200 records come back as pages of 500, 500 and 200.
  EXPECT_EQ(pageSizes, (std::vector<size_t>{500, 500, 200}));
  ASSERT_EQ(all.size(), 1200u);
  // Versions arrive in strictly increasing time order and match, one for one, the timestamps
  // returned when they were recorded.
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_TRUE(all[i].updatedAt.after(all[i - 1].updatedAt)) << i;
    ASSERT_TRUE(all[i].updatedAt.sameInstant(times[i])) << i;
  }
  // since is exclusive; the page limit is capped.
  EXPECT_EQ(everything(b->client, times[1000]).size(), 199u);
  // A limit of 0 and a limit of 100000 both give 500, so 0 falls back to a full page and larger
  // values are capped.
  EXPECT_EQ(b->client.Delta(start, "", 0).files.size(), 500u);
  EXPECT_EQ(b->client.Delta(start, "", 100000).files.size(), 500u);
  EXPECT_EQ(apiErrorOf([&] { b->client.Delta(start, "not-a-cursor!", 10); }).code(), "INVALID_FIELD");

  // Setting and then resetting a checkpoint must both succeed.
  b->client.Checkpoint(times.back());
  b->client.ResetCheckpoint();
}

TEST_F(FilesTest, PresignedUrlsGrantOneMethodOnOneObject) {
  auto up = a->client.PresignUpload("blob.enc");
  // The bytes are derived from their index, so a reordered or lost range would change the result.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  a->client.putToPresigned(up.uploadUrl, asBytes(content));
  auto down = b->client.PresignDownload(up.storageKey);
  std::string got;
  b->client.getFromPresigned(down.downloadUrl, [&](ByteView chunk) { got.append(chunk.begin(), chunk.end()); });
  EXPECT_EQ(got, content);

  // Objects live on their own endpoint: split the URL into origin and path.
  size_t slash = down.downloadUrl.find('/', std::string("http://").size());
  httplib::Client raw(down.downloadUrl.substr(0, slash));
  std::string path = down.downloadUrl.substr(slash);
  // A download URL does not allow PUT.
  EXPECT_EQ(raw.Put(path, "x", "application/octet-stream")->status, 403) << "GET URL used to PUT";
  std::string tampered = path;
  // Changes the last character of the URL, so the signed query no longer matches.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(raw.Get(tampered)->status, 403);
  // Replaces the expiry with 1 and keeps the old signature; the request must still be refused.
  std::string expired = path.substr(0, path.find("expires=") + 8) + "1&sig=" + path.substr(path.find("sig=") + 4);
  EXPECT_EQ(raw.Get(expired)->status, 403);
  EXPECT_EQ(raw.Get(path)->body, content);
  // A request without a signature is refused, and API routes are not served on the object
  // endpoint.
  EXPECT_EQ(raw.Get("/v1/blobs/" + up.storageKey)->status, 403) << "no signature";
  EXPECT_EQ(raw.Get("/v1/sync/delta")->status, 404);
  // An upload URL stores one object once: used again (leaked or replayed) it cannot
  // replace what may already be recorded.
  try {
    // A second PUT to the same upload URL must fail with 409 and leave the stored body unchanged.
    a->client.putToPresigned(up.uploadUrl, asBytes("replacement"));
    ADD_FAILURE() << "a second PUT replaced the object";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("409"), std::string::npos) << e.what();
  }
  EXPECT_EQ(raw.Get(path)->body, content);
  // An upload cut short leaves nothing behind under the key.
  auto partial = a->client.PresignUpload("partial.enc");
  // Declares 100 bytes; the provider supplies one byte and then throws, so the upload is cut
  // short.
  EXPECT_THROW(a->client.putToPresigned(partial.uploadUrl, 100, [](uint8_t* buf, size_t) -> size_t {
    // The static counter lives across calls of this lambda, so only the first call succeeds.
    static int calls = 0;
    if (calls++ > 0) throw Error("source failed");
    buf[0] = 1;
    return 1;
  }),
               Error);
  // Nothing was stored under the interrupted upload's key.
  EXPECT_EQ(apiErrorOf([&] { a->client.PresignDownload(partial.storageKey); }).status(), 404);
}

TEST_F(FilesTest, GcDeletesObjectsThatNoCurrentVersionReferences) {
  std::string path = randomB64(32);
  std::string v1 = randomHex64();
  // "first body" is 10 bytes.
  auto first = Account::put(a->client, path, v1, "", "first body");
  std::string firstKey = everything(a->client).at(0).storageKey;
  // The second version replaces the first, whose object is no longer referenced.
  Account::put(a->client, path, randomHex64(), v1, "second body");  // first object now unreferenced
  a->client.PresignUpload("never.enc");                              // granted, never uploaded: nothing stored
  auto stray = a->client.PresignUpload("stray.enc");                 // uploaded, never recorded
  a->client.putToPresigned(stray.uploadUrl, asBytes("stray"));
  auto stray2 = a->client.PresignUpload("stray2.enc");
  a->client.putToPresigned(stray2.uploadUrl, asBytes("stray2"));
  auto current = everything(a->client).at(0);
  int64_t usedBefore = a->client.AccountMe().storage.usedBytes;

  // Three objects are unreferenced: the first body and the two strays; the never-uploaded grant
  // stored nothing. A limit of 2 deletes two and leaves one, b finishes the rest, and a third run
  // finds none.
  auto gc1 = a->client.GcStorage(2);
  EXPECT_EQ(gc1.deleted, 2);
  EXPECT_EQ(gc1.remaining, 1);
  auto gc2 = b->client.GcStorage(100);
  EXPECT_EQ(gc2.deleted, 1);
  EXPECT_EQ(gc2.remaining, 0);
  EXPECT_EQ(a->client.GcStorage(100).deleted, 0);

  EXPECT_EQ(apiErrorOf([&] { a->client.PresignDownload(firstKey); }).status(), 404);
  EXPECT_EQ(apiErrorOf([&] { a->client.PresignDownload(stray.storageKey); }).status(), 404);
  std::string got;
  a->client.getFromPresigned(a->client.PresignDownload(current.storageKey).downloadUrl,
                             [&](ByteView c) { got.append(c.begin(), c.end()); });
  EXPECT_EQ(got, "second body");
  // Storage use drops by 10 ("first body") + 5 ("stray") + 6 ("stray2") bytes.
  EXPECT_EQ(a->client.AccountMe().storage.usedBytes, usedBefore - 10 - 5 - 6);

  // A deletion leaves its last object unreferenced too.
  a->client.DeleteFile("", first.fileId);
  // Deleting the file leaves "second body" unreferenced, so it is collected too.
  EXPECT_EQ(a->client.GcStorage(100).deleted, 1);
}

TEST(ObjectEndpoint, RefusesBodiesItCannotStore) {
  TempDir dir;
  ServerOptions opts;
  // Caps each stored object at 1000 bytes.
  opts.maxBlobBytes = 1000;
  RunningServer server(dir.path() + "/data", opts);
  Device d = Account(server.url(), "cap@example.com").create().enroll();

  auto up = d.client.PresignUpload("big.enc");
  try {
    // 1001 bytes, one over the cap, must be refused with 413.
    d.client.putToPresigned(up.uploadUrl, asBytes(std::string(1001, 'x')));
    ADD_FAILURE() << "an oversized upload was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("413"), std::string::npos) << e.what();
  }
  size_t slash = up.uploadUrl.find('/', std::string("http://").size());
  httplib::Client raw(up.uploadUrl.substr(0, slash));
  // A chunked PUT sends no Content-Length, and the endpoint refuses it with 411 LENGTH_REQUIRED.
  auto chunked = raw.Put(
      up.uploadUrl.substr(slash),
      [](size_t, httplib::DataSink& sink) {
        sink.write("ab", 2);
        sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 411);
  EXPECT_EQ(api::parseAPIError(chunked->status, chunked->body).code(), "LENGTH_REQUIRED");
  // Exactly 1000 bytes is accepted, and on the same URL, so the refused attempts did not use it
  // up.
  d.client.putToPresigned(up.uploadUrl, asBytes(std::string(1000, 'x')));  // at the cap is fine
}

}  // namespace
}  // namespace murkle::server
