/*
 * Each test gets its own mkdtemp directory; SetUp records the old values before overriding them so
 * TearDown can set each back or unset it, then deletes the whole tree. dir follows the new
 * XDG_CONFIG_HOME and is not created by SetUp; writeConfigFile makes it with mode 0700 on demand.
 */
#pragma once
// A scratch HOME and XDG_CONFIG_HOME for one test, so nothing touches the real user's
// files. The previous values come back when the test ends.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"

namespace murkle::config {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/murkle-config-XXXXXX";
    home = ::mkdtemp(tmpl);
    saved("HOME", savedHome);
    saved("XDG_CONFIG_HOME", savedXdg);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    dir = home + "/.config/murkle-syncd";
  }

  void TearDown() override {
    restore("HOME", savedHome);
    restore("XDG_CONFIG_HOME", savedXdg);
    std::filesystem::remove_all(home);
  }

  std::string file(const std::string& name) const { return dir + "/" + name; }

  void writeConfigFile(const std::string& name, const std::string& text) const {
    makeDirs(dir, 0700);
    writeFileInPlace(file(name), text, 0600);
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so results
    // compare directly with values like 0600.
    return st.st_mode & 07777;
  }

  std::string home;
  std::string dir;

 private:
  static void saved(const char* name, std::optional<std::string>& slot) {
    // An unset variable leaves slot empty, so restore unsets it again rather than setting an empty
    // value.
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> savedHome, savedXdg;
};

}  // namespace murkle::config
