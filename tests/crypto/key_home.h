#pragma once
// A scratch HOME with its own XDG config and data directories for one test, so key
// files and the per-user secret never touch the real user's. The device-key cache is
// emptied on the way in and out.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "crypto/keystore.h"

namespace murkle::crypto {

class KeyHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murkle-keys-XXXXXX";
    home = ::mkdtemp(tmpl);
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    useDataHome("data");
    configDir = home + "/config/murkle-syncd";
    forgetCachedDeviceKey();
  }

  void TearDown() override {
    forgetCachedDeviceKey();
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(home);
  }

  // Points XDG_DATA_HOME (where the per-user secret lives) at home/<name>.
  void useDataHome(const std::string& name) { ::setenv("XDG_DATA_HOME", (home + "/" + name).c_str(), 1); }

  std::string configFile(std::string_view name) const { return configDir + "/" + std::string(name); }

  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  static std::string errorText(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::string home;
  std::string configDir;

 private:
  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace murkle::crypto
