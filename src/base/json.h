#pragma once
// JSON for field-ordered records. Decoding is zero-valued and tolerant the way our
// files and the wire need: missing or null keys leave the field empty, unknown keys
// are ignored, a present key of the wrong type or a malformed UUID/time fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/uuid.h"

namespace murkle {

using Json = nlohmann::ordered_json;

// Two-space indentation, no trailing newline. Invalid UTF-8 in strings is written
// as U+FFFD rather than failing, so an odd file name can never stop a save.
std::string dumpIndented(const Json& j);
// Compact form for request bodies (same UTF-8 rule).
std::string dumpCompact(const Json& j);

// Parses one JSON value. Throws Error with the decoder's message; empty or
// blank input is "unexpected end of JSON input".
Json parseJson(std::string_view text);
// Like parseJson, and also requires an object (or null, which reads as {}).
Json parseJsonObject(std::string_view text);
// A JSON library error's text without the library's "[json.exception.…] " prefix.
std::string jsonErrorMessage(const std::exception& e);

namespace json {
std::string getString(const Json& obj, std::string_view key);
int64_t getInt(const Json& obj, std::string_view key);
uint64_t getUint(const Json& obj, std::string_view key);
bool getBool(const Json& obj, std::string_view key);
Uuid getUuid(const Json& obj, std::string_view key);
Time getTime(const Json& obj, std::string_view key);
std::optional<Time> getOptTime(const Json& obj, std::string_view key);
// The value under key when present and not null.
const Json* get(const Json& obj, std::string_view key);

// Writers for omit-when-empty keys.
inline void putNonEmpty(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
inline void putTrue(Json& obj, const char* key, bool v) {
  if (v) obj[key] = true;
}
}  // namespace json

}  // namespace murkle
