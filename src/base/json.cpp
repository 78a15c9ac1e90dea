/*
 * Serializes Json with fixed dump options and parses text into Json, turning library exceptions
 * into Error with the library prefix removed. The json:: getters look a key up through get, which
 * treats a missing key and an explicit null alike. For those they return the type's zero value,
 * and they throw a typed Error when the stored value has the wrong JSON type. getUuid and getTime
 * also pass string values through Uuid::parse and Time::parse, whose errors propagate to the
 * caller.
 */
#include "base/json.h"

#include "base/error.h"

namespace murkle {

std::string dumpIndented(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dumpCompact(const Json& j) {
  // An indent of -1 writes no newlines and no spaces between tokens.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the rest.
std::string jsonErrorMessage(const std::exception& e) {
  std::string msg = e.what();
  if (msg.rfind("[json.exception.", 0) == 0) {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg = msg.substr(close + 2);
  }
  return msg;
}

namespace {

std::string typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // Any type not matched above, null included, is reported as "null".
  return "null";
}

Error typeError(const Json& v, std::string_view key, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field \"{}\" of type {}", typeName(v), key, want);
}
}  // namespace

Json parseJson(std::string_view text) {
  // Checked before parsing so empty or whitespace-only input gets this fixed message rather than
  // the library's.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    throw Error("unexpected end of JSON input");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error(jsonErrorMessage(e));
  }
}

Json parseJsonObject(std::string_view text) {
  Json j = parseJson(text);
  // A document that is just "null" reads as an empty object.
  if (j.is_null()) return Json::object();
  if (!j.is_object()) throw errorf("json: cannot unmarshal {} into an object", typeName(j));
  return j;
}

namespace json {

const Json* get(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // An explicit null is treated exactly like an absent key, so every getter returns its zero value
  // for it.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string getString(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  if (!v) return {};
  if (!v->is_string()) throw typeError(*v, key, "string");
  return v->get<std::string>();
}

int64_t getInt(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float that holds a whole number is accepted: 3.0 gives 3, while 3.5 falls through to the
    // type error.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  throw typeError(*v, key, "integer");
}

uint64_t getUint(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  if (!v) return 0;
  // nlohmann stores non-negative integer literals as unsigned, so 5 passes while -1 and 5.0 throw.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  throw typeError(*v, key, "unsigned integer");
}

bool getBool(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) throw typeError(*v, key, "bool");
  return v->get<bool>();
}

Uuid getUuid(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  if (!v) return Uuid();
  if (!v->is_string()) throw typeError(*v, key, "UUID");
  return Uuid::parse(v->get<std::string>());
}

Time getTime(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  if (!v) return Time();
  if (!v->is_string()) throw typeError(*v, key, "time");
  return Time::parse(v->get<std::string>());
}

std::optional<Time> getOptTime(const Json& obj, std::string_view key) {
  // Checked first so a missing or null key gives nullopt instead of the zero Time that getTime
  // would return.
  if (!get(obj, key)) return std::nullopt;
  return getTime(obj, key);
}

}  // namespace json
}  // namespace murkle
