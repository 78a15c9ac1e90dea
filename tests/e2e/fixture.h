#pragma once
// End-to-end pieces for sync tests: a real murkle-server shared by a test suite, and
// pairs of devices enrolled on one account (each with its own home and ~/Murkle),
// driven through the real murkle-syncd.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "e2e/account_fixture.h"
#include "e2e/run_binary.h"

namespace murkle::e2e {

// Process environment variables set for the guard's lifetime, then put back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct SyncDevice {
  Device dev;
  std::string name;

  // The legacy sync root that init configures: ~/Murkle.
  std::string root() const { return dev.home.path() + "/Murkle"; }
  RunResult sync(const std::vector<std::string>& extra = {}) const;
  // Like sync(), failing the current test when the command does not exit 0.
  RunResult syncOk() const;

  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  // Relative paths of every regular file below the root (hidden ones included, the
  // folder's mount marker left out), sorted.
  std::vector<std::string> files() const;
  // state.json, parsed.
  Json state() const;
  // Rewrites config.json with this change applied.
  void editConfig(const std::function<void(Json&)>& change) const;
};

// Two devices, "Laptop" and "Desktop", enrolled in coordinated mode on a fresh account.
struct DevicePair {
  explicit DevicePair(const ServerProcess& server);
  std::string email;
  SyncDevice a, b;
};

// A suite whose tests share one murkle-server.
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static const ServerProcess& server() { return *server_; }

 private:
  static std::unique_ptr<ServerProcess> server_;
};

// Number of non-overlapping occurrences of needle in text.
size_t countOf(const std::string& text, const std::string& needle);

}  // namespace murkle::e2e
