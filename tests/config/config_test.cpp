/*
 * Checks loading and saving of the JSON config under a temporary home set up by TempHomeTest: the
 * defaults, the error for a missing file, how loadConfig treats zero, negative and undecodable
 * input, the fixed key order saveConfig writes, and a round trip. errorText runs a call and
 * returns the text of the Error it throws, or "(no error)" if none is thrown, so failures compare
 * as plain strings.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <functional>

#include "base/error.h"
#include "base/files.h"
#include "config/temp_home.h"

namespace murkle::config {
namespace {

using ConfigTest = TempHomeTest;

const char* const kUser = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const char* const kDevice = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
const char* const kSpace = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

TEST_F(ConfigTest, DefaultsComeFromHome) {
  Config c = defaultConfig();
  EXPECT_EQ(c.ServerURL, "http://localhost:8080");
  EXPECT_EQ(c.SyncRoot, home + "/Murkle");
  EXPECT_TRUE(c.UserID.isNil());
  EXPECT_TRUE(c.DeviceID.isNil());
  EXPECT_EQ(c.PollSeconds, 10);
  EXPECT_EQ(c.UploadParallel, 2);
  EXPECT_TRUE(c.SyncFolders.empty());
}

TEST_F(ConfigTest, MissingFileAsksForInitAndLeavesEmptyDir) {
  std::string text = errorText([] { loadConfig(); });
  EXPECT_EQ(text, "read config (run `murkle-syncd init` first): open " + file("config.json") +
                      ": no such file or directory");
  // Loading creates the config directory with mode 0700 but writes no file into it.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(ConfigTest, LoadsZeroValuedAndNormalisesIntervals) {
  struct Case {
    const char* json;
    int64_t poll;
    int64_t upload;
  };
  // Missing, zero and negative values for poll and upload all become 10 and 2; positive values are
  // kept unchanged.
  const Case cases[] = {
      {"{}", 10, 2},
      {R"({"poll_seconds": 0, "upload_parallel": 0})", 10, 2},
      {R"({"poll_seconds": -1, "upload_parallel": -7})", 10, 2},
      {R"({"poll_seconds": 3, "upload_parallel": 5})", 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    writeConfigFile("config.json", c.json);
    Config cfg = loadConfig();
    EXPECT_EQ(cfg.PollSeconds, c.poll);
    EXPECT_EQ(cfg.UploadParallel, c.upload);
    // Nothing else is defaulted: the built-in server and sync root do not appear.
    EXPECT_EQ(cfg.ServerURL, "");
    EXPECT_EQ(cfg.SyncRoot, "");
    EXPECT_TRUE(cfg.DeviceID.isNil());
    EXPECT_TRUE(cfg.SyncFolders.empty());
  }
}

TEST_F(ConfigTest, UndecodableFileFailsAndStaysUntouched) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"user_id": ""})", "parse config: invalid UUID length: 0"},
      {R"({"device_id": "not-a-uuid-at-all-but-36-characters!"})", "parse config: invalid UUID format"},
      {R"({"poll_seconds": "10"})",
       "parse config: json: cannot unmarshal string into field \"poll_seconds\" of type integer"},
      {R"({"sync_folders": {}})", "parse config: json: cannot unmarshal non-array into field \"sync_folders\""},
      {"", "parse config: unexpected end of JSON input"},
      {"[1]", "parse config: json: cannot unmarshal array into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    writeConfigFile("config.json", c.json);
    EXPECT_EQ(errorText([] { loadConfig(); }), c.error);
    // A failed load leaves the file byte for byte as it was.
    EXPECT_EQ(readFile(file("config.json")), c.json);
  }
  writeConfigFile("config.json", "{\"email\": ");
  // Only the prefix of the truncated-input error is checked.
  EXPECT_EQ(errorText([] { loadConfig(); }).rfind("parse config: ", 0), 0u);
}

TEST_F(ConfigTest, SaveWritesFieldOrderAndLeavesOutEmptyKeys) {
  Config c = defaultConfig();
  c.Email = "a@example.com";
  c.SyncRoot = "/data/Murkle";
  saveConfig(c);
  // Nil UUIDs and the empty device name are written out, while sync_folders and mode do not appear
  // for these values; the key order is fixed.
  EXPECT_EQ(readFile(file("config.json")),
            "{\n"
            "  \"server_url\": \"http://localhost:8080\",\n"
            "  \"email\": \"a@example.com\",\n"
            "  \"user_id\": \"00000000-0000-0000-0000-000000000000\",\n"
            "  \"device_id\": \"00000000-0000-0000-0000-000000000000\",\n"
            "  \"device_name\": \"\",\n"
            "  \"sync_root\": \"/data/Murkle\",\n"
            "  \"space_id\": \"00000000-0000-0000-0000-000000000000\",\n"
            "  \"poll_seconds\": 10,\n"
            "  \"upload_parallel\": 2\n"
            "}");
  // The saved file is readable by its owner only.
  EXPECT_EQ(modeOf(file("config.json")), 0600u);
}

TEST_F(ConfigTest, RoundTripKeepsEveryKeyWithCanonicalUuids) {
  std::string upper = std::string(R"({
  "server_url": "https://sync.example.com/",
  "email": "u@example.com",
  "user_id": "1B4E28BA-2FA1-11D2-883F-0016D3CCA427",
  "device_id": "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
  "device_name": "laptop",
  "sync_root": "/home/u/Murkle",
  "mode": "independent",
  "space_id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
  "sync_folders": [
    {
      "local_path": "/home/u/Docs",
      "prefix": "Docs",
      "primary": true
    },
    {
      "local_path": "/home/u/Pics",
      "prefix": "Pics",
      "primary": false
    }
  ],
  "poll_seconds": 30,
  "upload_parallel": 4,
  "some_future_key": {"nested": [1, 2]}
})");
  writeConfigFile("config.json", upper);
  Config c = loadConfig();
  // Upper-case UUIDs are accepted and come back in lower case.
  EXPECT_EQ(c.UserID.str(), kUser);
  ASSERT_EQ(c.SyncFolders.size(), 2u);
  EXPECT_TRUE(c.SyncFolders[0].Primary);
  saveConfig(c);
  // The unknown key is dropped on save, and the second folder's primary false is left out.
  EXPECT_EQ(readFile(file("config.json")), std::string(R"({
  "server_url": "https://sync.example.com/",
  "email": "u@example.com",
  "user_id": ")") + kUser + R"(",
  "device_id": ")" + kDevice + R"(",
  "device_name": "laptop",
  "sync_root": "/home/u/Murkle",
  "mode": "independent",
  "space_id": ")" + kSpace + R"(",
  "sync_folders": [
    {
      "local_path": "/home/u/Docs",
      "prefix": "Docs",
      "primary": true
    },
    {
      "local_path": "/home/u/Pics",
      "prefix": "Pics"
    }
  ],
  "poll_seconds": 30,
  "upload_parallel": 4
})");
  // Reloading the saved file gives a Config equal to the one saved.
  EXPECT_EQ(loadConfig(), c);
}

TEST_F(ConfigTest, SaveFailureIsReported) {
  // A directory sits at the config path, so renaming the temporary file onto it fails.
  makeDirs(file("config.json"), 0700);
  std::string text = errorText([] { saveConfig(defaultConfig()); });
  EXPECT_EQ(text.rfind("write config: rename ", 0), 0u) << text;
  EXPECT_NE(text.find(": is a directory"), std::string::npos) << text;
  // No temporary file is left behind beside it.
  for (const auto& e : std::filesystem::directory_iterator(dirName(file("config.json")))) {
    // The temporary file is removed after the failed rename, so no name starting with .tmp-
    // remains.
    EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
  }
}

}  // namespace
}  // namespace murkle::config
