/*
 * Parses the daemon's JSON reports (status, enrollment, enroll token and devices) into plain
 * structs. Each parser reads one whole JSON object and copies its fields by key through the json
 * helpers. Nested lists go through arrayAt and objectIn, which treat an absent list as empty and
 * throw for a wrong shape. Of the four parsers, only the enroll-token parser rejects a report for
 * missing content.
 */
#include "tray/reports.h"

#include "base/error.h"
#include "base/json.h"
#include "tray/strings.h"

namespace murkle::tray {

namespace {

// A list under key: missing or null is empty; anything but an array is an error.
const Json* arrayAt(const Json& obj, std::string_view key) {
  const Json* v = json::get(obj, key);
  // Returning nullptr lets the caller skip its loop, so an absent key yields an empty list.
  if (v == nullptr) return nullptr;
  // Any other type, such as a string or an object, throws with the key named in the message.
  if (!v->is_array()) throw errorf("json: \"{}\" is not an array", key);
  return v;
}

// what only names the containing list or key in the error text.
const Json& objectIn(const Json& v, std::string_view what) {
  if (!v.is_object()) throw errorf("json: an element of \"{}\" is not an object", what);
  return v;
}

}  // namespace

Status parseStatus(std::string_view text) {
  Json j = parseJsonObject(text);
  Status s;
  s.Schema = json::getInt(j, "schema");
  s.ServerURL = json::getString(j, "server_url");
  s.Email = json::getString(j, "email");
  s.DeviceName = json::getString(j, "device_name");
  s.DeviceID = json::getString(j, "device_id");
  s.UserID = json::getString(j, "user_id");
  // Each element must be an object; one non-object element throws and aborts the whole parse.
  if (const Json* folders = arrayAt(j, "folders")) {
    for (const Json& f : *folders) {
      const Json& o = objectIn(f, "folders");
      s.Folders.push_back({json::getString(o, "local_path"), json::getString(o, "prefix"),
                           json::getBool(o, "primary")});
    }
  }
  s.PollSeconds = json::getInt(j, "poll_seconds");
  s.TrackedFiles = json::getInt(j, "tracked_files");
  s.LastSync = json::getOptTime(j, "last_sync");
  s.Paused = json::getBool(j, "paused");
  s.Phase = json::getString(j, "phase");
  s.Heartbeat = json::getOptTime(j, "heartbeat");
  s.FailedFiles = json::getInt(j, "failed_files");
  s.GaveUpFiles = json::getInt(j, "gave_up_files");
  s.LastError = json::getString(j, "last_error");
  s.ServiceInstalled = json::getBool(j, "service_installed");
  s.State = json::getString(j, "state");
  return s;
}

Enrolled parseEnrolled(std::string_view text) {
  Json j = parseJsonObject(text);
  Enrolled e;
  e.enrolled = json::getBool(j, "enrolled");
  e.ServerURL = json::getString(j, "server_url");
  e.DeviceName = json::getString(j, "device_name");
  e.Email = json::getString(j, "email");
  e.DeviceID = json::getString(j, "device_id");
  e.ConfigDir = json::getString(j, "config_dir");
  return e;
}

EnrollToken parseEnrollToken(std::string_view text) {
  Json j = parseJsonObject(text);
  EnrollToken t;
  t.Token = json::getString(j, "token");
  t.ExpiresIn = json::getInt(j, "expires_in");
  t.ServerURL = json::getString(j, "server_url");
  // A blank token throws Error; the other fields are accepted as read.
  if (isBlank(t.Token)) throw Error("enroll-token JSON had no token");
  return t;
}

DevicesReport parseDevices(std::string_view text) {
  Json j = parseJsonObject(text);
  DevicesReport r;
  // The account is optional: when absent, r.Account keeps its defaults; when present it must be an
  // object.
  if (const Json* acc = json::get(j, "account")) {
    const Json& o = objectIn(*acc, "account");
    r.Account = {json::getString(o, "email"), json::getString(o, "plan"),
                 json::getInt(o, "storage_used_bytes")};
  }
  r.ThisDeviceID = json::getString(j, "this_device_id");
  if (const Json* devices = arrayAt(j, "devices")) {
    for (const Json& d : *devices) {
      const Json& o = objectIn(d, "devices");
      // Each device is built field by field and then moved into the list.
      DeviceInfo info;
      info.ID = json::getString(o, "id");
      info.Name = json::getString(o, "name");
      info.Status = json::getString(o, "status");
      info.LastSeenAt = json::getOptTime(o, "last_seen_at");
      info.CreatedAt = json::getOptTime(o, "created_at");
      info.ThisDevice = json::getBool(o, "this_device");
      r.Devices.push_back(std::move(info));
    }
  }
  return r;
}

}  // namespace murkle::tray
