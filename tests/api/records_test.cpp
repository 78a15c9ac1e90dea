/*
 * Checks the JSON encoding and decoding of the API records. Every request and response record
 * survives an encode, decode and encode round trip, and keys come out in a fixed order with empty
 * optional fields omitted. Decoding accepts missing, null and unknown keys but rejects malformed
 * values. ApiError bodies carry a code, a message, a request ID and an optional file record.
 */
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "api/records.h"
#include "base/error.h"

namespace murkle::api {
namespace {

const Uuid kId = Uuid::parse("6f1c1c64-4b2b-4d4e-9a4e-0a3c3e5b8f10");
// The +02:00 offset and all nine fractional digits are kept when a record is encoded, unlike the
// UTC form used in delta queries.
const Time kAt = Time::parse("2024-05-01T12:00:00.123456789+02:00");

DeltaFile sampleDeltaFile() {
  // 1 << 40 is 1099511627776, beyond 32 bits, so the size must travel as a 64-bit number.
  return {kId, "ZW5j", "aGFzaA==", "ab", "cd", 1LL << 40, "obj-1", true, true, "dev-9", kAt};
}

// Every record filled with non-empty values, so that a dropped or misnamed key shows
// up as a difference after the round trip.
auto samples() {
  return std::make_tuple(
      RegisterReq{"a@b.c", "$argon2id$x"}, AuthorizeSetupReq{"a@b.c", "cHJvb2Y="},
      FetchMasterKeyReq{"a@b.c", "c2VjcmV0", "123456"}, RecoveryBeginReq{"a@b.c", "aA=="},
      EnrollReq{"a@b.c", "laptop", "cGs=", "tok", "d3Br", "c2VjcmV0", "123456", "independent"},
      ApproveDeviceReq{"c2VhbGVk", "d3Br"}, SpaceWrapUpdateWire{"sp-1", "dw==", "bQ==", "dg=="},
      ChangePasswordReq{"a@b.c", "cw==", "dw==", "bQ==", "dg==", "$h", "bind", "1",
                        {{"sp-1", "dw==", "bQ==", "dg=="}, {"sp-2", "eA==", "eQ==", "eg=="}}},
      RecordFileReq{"ZW5j", "aGFzaA==", "ab", "cd", 42, "obj-1", "ef", true}, CheckpointReq{kAt},
      SetMasterKeyReq{"a@b.c", "dw==", "bQ==", "dg==", "st"},
      SetSpaceMasterKeyReq{"dw==", "bQ==", "dg=="}, RecoveryCodeWire{"aA==", "dw=="},
      UploadRecoveryReq{"a@b.c", {{"aA==", "dw=="}, {"aQ==", "dx=="}}, "cw=="},
      StageSpaceRewrapReq{"a@b.c", "cw==", "1", "dw==", "bQ==", "dg==", "$h", "bind"},
      RecoveryCompleteReq{"a@b.c", "aA==", "dw==", "bQ==", "dg==", "$h", {{"aA==", "dw=="}}},
      RegisterResp{kId, "a@b.c", "free", kAt}, LoginKDFResp{"argon2id", 65536, 3, 2, "c2FsdA=="},
      AuthorizeSetupResp{"st", 600}, GetSaltResp{"c2FsdA=="}, GetMasterKeyResp{"dw==", "bQ=="},
      RecoveryBeginResp{"dw=="}, EnrollResp{kId, "active", "independent", kId},
      DeviceStatusResp{kId, "pending", "d3Br", "c2VhbGVk"}, EnrollmentTokenResp{"tok", 900},
      AccountMeResp{{kId, "a@b.c", "free", "active", kAt},
                    {123456789},
                    {{kId, "laptop", "active", kAt, kAt}, {kId, "phone", "revoked", std::nullopt, kAt}}},
      GcStorageResp{5, 7}, PresignUploadResp{"http://s/u", "obj-1", 300},
      PresignDownloadResp{"http://s/d", 300}, RecordFileResp{kId, "ZW5j", "aGFzaA==", kAt},
      sampleDeltaFile(), DeltaResp{{sampleDeltaFile(), DeltaFile{}}, "cp", "next"});
}

TEST(Records, RoundTripEveryRecord) {
  std::apply(
      [](const auto&... record) {
        auto check = [](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          // Encodes the record, decodes the compact text back into the same type and encodes it
          // again. Comparing the two texts catches a field that is written but not read back, or
          // read under another key.
          Json first = toJson(r);
          Json again = toJson(decodeRecord<T>(dumpCompact(first)));
          EXPECT_EQ(dumpCompact(again), dumpCompact(first));
        };
        (check(record), ...);
      },
      samples());
}

TEST(Records, KeyOrderAndOmittedKeys) {
  EXPECT_EQ(encodeRecord(sampleDeltaFile()),
            R"({"file_id":"6f1c1c64-4b2b-4d4e-9a4e-0a3c3e5b8f10","encrypted_path":"ZW5j",)"
            R"("path_hash":"aGFzaA==","checksum":"ab","encrypted_checksum":"cd",)"
            R"("size_bytes":1099511627776,"storage_key":"obj-1","is_deleted":true,)"
            R"("is_conflict_copy":true,"conflict_source_device_id":"dev-9",)"
            R"("updated_at":"2024-05-01T12:00:00.123456789+02:00"})");
  // Every empty field of EnrollReq except device name and public key is left out of the text.
  EXPECT_EQ(encodeRecord(EnrollReq{}), R"({"device_name":"","public_key":""})");
  // A nil ID and a zero time are still written for AccountDevice, while the unset last_seen_at is
  // left out.
  EXPECT_EQ(encodeRecord(AccountDevice{}),
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"","status":"",)"
            R"("created_at":"0001-01-01T00:00:00Z"})");
  // An empty file list is written as [] and an empty checkpoint as "", while the remaining empty
  // field is omitted.
  EXPECT_EQ(encodeRecord(DeltaResp{}), R"({"files":[],"checkpoint":""})");
}

TEST(Records, TolerantDecoding) {
  // Unknown keys ignored, missing and null keys empty.
  auto f = decodeRecord<DeltaFile>(
      R"({"file_id":null,"checksum":"ab","surprise":{"x":1},"updated_at":null})");
  EXPECT_TRUE(f.fileId.isNil());
  EXPECT_EQ(f.checksum, "ab");
  EXPECT_TRUE(f.updatedAt.isZero());
  // A null optional time decodes as unset, and a top-level null as an empty record.
  EXPECT_TRUE(decodeRecord<AccountDevice>(R"({"last_seen_at":null})").lastSeenAt == std::nullopt);
  EXPECT_TRUE(decodeRecord<DeltaResp>("null").files.empty());

  // Whatever is present must be well-formed.
  const char* bad[] = {
      R"({"file_id":"6f1c1c64-4b2b"})",
      R"({"file_id":"zz1c1c64-4b2b-4d4e-9a4e-0a3c3e5b8f10"})",
      R"({"updated_at":"yesterday"})",
      R"({"size_bytes":"12"})",
      R"({"is_deleted":"true"})",
      R"([1,2])",
  };
  // Each text has one malformed value: a short or non-hex UUID, an unparsable time, a number or
  // boolean given as a string, or an array where an object is expected.
  for (const char* text : bad) EXPECT_THROW(decodeRecord<DeltaFile>(text), Error) << text;
  EXPECT_THROW(decodeRecord<DeltaResp>(R"({"files":[{"file_id":"x"}]})"), Error);
  EXPECT_THROW(decodeRecord<AccountMeResp>(R"({"user":"me"})"), Error);
  // Numeric fields are range-checked, so a parallelism of 256 and a negative memory size are both
  // refused.
  EXPECT_THROW(decodeRecord<LoginKDFResp>(R"({"parallelism":256})"), Error);
  EXPECT_THROW(decodeRecord<LoginKDFResp>(R"({"memory_kib":-1})"), Error);
  // Empty text is an error, unlike the literal null accepted above.
  EXPECT_THROW(decodeRecord<RegisterResp>(""), Error);
}

TEST(Records, ErrorBodyRoundTrip) {
  // The last argument is a file record carried inside the error body and returned again by
  // current() after parsing.
  ApiError e(409, "VERSION_CONFLICT", "newer", "r-1", sampleDeltaFile());
  ApiError back = parseAPIError(409, dumpCompact(toJson(e)));
  EXPECT_EQ(std::string(back.what()), "api 409 VERSION_CONFLICT: newer (request_id=r-1)");
  ASSERT_TRUE(back.current().has_value());
  EXPECT_EQ(encodeRecord(*back.current()), encodeRecord(sampleDeltaFile()));

  ApiError plain(401, "AUTH_FAILED", "bad");
  // Without a request ID or file record, the body holds only the code and message.
  EXPECT_EQ(dumpCompact(toJson(plain)), R"({"error":{"code":"AUTH_FAILED","message":"bad"}})");
  // A wrapped copy keeps its type.
  Error wrapped = Error::wrap("ctx", plain);
  ASSERT_NE(wrapped.find<ApiError>(), nullptr);
  EXPECT_EQ(wrapped.find<ApiError>()->code(), "AUTH_FAILED");
}

}  // namespace
}  // namespace murkle::api
