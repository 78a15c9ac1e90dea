#pragma once
// End-to-end pieces for the account commands: the real murkle-server on a free
// loopback port with its own data directory, and devices that each run the real
// murkle-syncd in a home directory of their own.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace murkle::e2e {

// murkle-server --listen 127.0.0.1:0 --data <temp> --no-fsync, stopped on destruction.
class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "http://127.0.0.1:PORT" as the server printed it.
  const std::string& url() const { return url_; }
  const std::string& dataDir() const { return data_.path(); }

  // Turns two-factor authentication on for the account; returns the base32 secret.
  std::string enableTotp(const std::string& email) const;

 private:
  ScratchHome data_;
  pid_t pid_ = -1;
  std::string url_;
};

struct Device {
  ScratchHome home;

  RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdinData = std::nullopt) const;
  // init in coordinated mode with the password on standard input.
  RunResult init(const ServerProcess& server, const std::string& email, const std::string& password,
                 const std::string& name, const std::vector<std::string>& extra = {}) const;
  std::string configDir() const { return home.configDir(); }
  bool has(const std::string& file) const;
  // SHA-256 (hex) of the master key this device holds, read through the key store
  // in this process, so tests can compare keys without ever printing one.
  std::string masterKeyFingerprint() const;
};

// The current RFC 6238 code (SHA-1, 30-second steps, 6 digits) of a base32 secret.
std::string totpNow(const std::string& base32Secret);

// The codes of the recovery-codes block in a command's output, in order.
std::vector<std::string> recoveryCodesIn(const std::string& output);

// A unique e-mail address for one test, so tests can share one server.
std::string uniqueEmail(const std::string& name);

}  // namespace murkle::e2e
