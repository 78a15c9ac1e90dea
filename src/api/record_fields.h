#pragma once
// Field readers and writers shared by the record codecs (request_records.cpp and
// response_records.cpp). Internal to the API library.

#include <limits>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace murkle::api::detail {

using json::getBool;
using json::getInt;
using json::getOptTime;
using json::getString;
using json::getTime;
using json::getUuid;
using json::putNonEmpty;
using json::putTrue;

// An object-valued field: missing or null reads as {}, any other type fails.
inline const Json& getObject(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = json::get(obj, key);
  if (!v) return empty;
  if (!v->is_object()) {
    throw errorf("json: cannot unmarshal {} into field \"{}\" of type object", v->type_name(), key);
  }
  return *v;
}

template <class T>
std::vector<T> getList(const Json& obj, std::string_view key) {
  std::vector<T> out;
  const Json* v = json::get(obj, key);
  if (!v) return out;
  if (!v->is_array()) {
    throw errorf("json: cannot unmarshal {} into field \"{}\" of type array", v->type_name(), key);
  }
  out.reserve(v->size());
  for (const Json& item : *v) out.push_back(fromJsonAs<T>(item));
  return out;
}

template <class T>
Json putList(const std::vector<T>& list) {
  Json arr = Json::array();
  for (const T& item : list) arr.push_back(toJson(item));
  return arr;
}

template <class U>
U getUnsigned(const Json& obj, std::string_view key, std::string_view typeName) {
  const Json* v = json::get(obj, key);
  if (!v) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<U>::max()) {
      return static_cast<U>(v->get<uint64_t>());
    }
    throw errorf("json: cannot unmarshal number {} into field \"{}\" of type {}", v->dump(), key,
                 typeName);
  }
  throw errorf("json: cannot unmarshal {} into field \"{}\" of type {}", v->type_name(), key,
               typeName);
}

// A record decodes from an object; null reads as an empty record.
inline void requireObject(const Json& j) {
  if (!j.is_null() && !j.is_object()) {
    throw errorf("json: cannot unmarshal {} into an object", j.type_name());
  }
}


}  // namespace murkle::api::detail
