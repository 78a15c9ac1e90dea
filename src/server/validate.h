#pragma once
// Checks and decoders for request input. Every failure is a 400 answer whose code
// says what kind of input was wrong and whose message names the field.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/bytes.h"
#include "base/uuid.h"
#include "server/http_server.h"

namespace murkle::server {

// The request body decoded as record T; malformed JSON is 400 "INVALID_JSON".
template <class T>
T parseBody(const HttpRequest& req) {
  try {
    return api::decodeRecord<T>(req.body);
  } catch (const std::exception& e) {
    fail(400, "INVALID_JSON", std::string("invalid request body: ") + e.what());
  }
}

[[noreturn]] void invalidField(std::string_view field, std::string_view want);

// Standard base64 with padding decoding to exactly len bytes.
Bytes b64Field(std::string_view field, std::string_view value, size_t len);
// The same with a length between minLen and maxLen.
Bytes b64FieldRange(std::string_view field, std::string_view value, size_t minLen, size_t maxLen);
// 64 lower-case hex characters.
std::string checksumField(std::string_view field, std::string_view value);
Uuid uuidField(std::string_view field, std::string_view value);
// Non-empty text of at most maxLen bytes without control characters.
std::string textField(std::string_view field, std::string_view value, size_t maxLen);
// Trimmed, ASCII lower-cased e-mail address of a plausible shape.
std::string emailField(std::string_view value);
// A decimal integer within [min, max].
int64_t intParam(std::string_view field, std::string_view value, int64_t min, int64_t max);

// The parts of a login hash string ("$argon2id$v=19$m=…,t=…,p=…$salt$hash").
struct LoginHash {
  uint32_t memoryKib = 0;
  uint32_t iterations = 0;
  uint8_t parallelism = 0;
  Bytes salt;  // 16 bytes
  Bytes hash;  // 32 bytes
};
// Throws a 400 answer naming the field when the text is not such a string.
LoginHash parseLoginHash(std::string_view field, std::string_view text);

int64_t nowUnixNanos();
inline int64_t nowUnixSeconds() { return nowUnixNanos() / 1'000'000'000; }

}  // namespace murkle::server
