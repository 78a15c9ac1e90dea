// Trusted-device enrollment against the real server: token, join, approve, the device
// list, revocation, and a join that times out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "base/json.h"
#include "e2e/account_fixture.h"

namespace murkle::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each test starts with one coordinated device, "trusted", enrolled on a new account.
class Trust : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp stops the test before its body runs.
  void SetUp() override {
    email = uniqueEmail("trust");
    RunResult r = trusted.init(server, email, "pw", "laptop");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // EXPECT is used here instead of ASSERT because ASSERT needs a void function. A bad report is
  // recorded as a failure, and the token is still returned.
  std::string mintToken() {
    RunResult r = trusted.run({"enroll-token", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    Json report = parseJson(r.out);
    EXPECT_EQ(report["server_url"], server.url());
    EXPECT_GT(report["expires_in"].get<int64_t>(), 0);
    return report["token"].get<std::string>();
  }

  // The id of the first device of the account in the given status, or "".
  std::string deviceIn(const std::string& status) {
    // On a failed run, the failure is recorded and "" is returned, so callers treat it as "no such
    // device".
    RunResult r = trusted.run({"devices", "--json"});
    if (r.status != 0) {
      ADD_FAILURE() << r.err;
      return {};
    }
    Json report = parseJson(r.out);
    // Devices are searched in the order the report lists them, and the first one with a matching
    // status wins.
    for (const Json& d : report["devices"])
      if (d["status"].get<std::string>() == status) return d["id"].get<std::string>();
    return {};
  }

  ServerProcess server;
  std::string email;
  Device trusted;
};

// A new device joins with a token and waits. The trusted device approves it, the list shows both
// devices, and revocation cuts the new device off.
TEST_F(Trust, JoinApproveListAndRevoke) {
  const std::string token = mintToken();
  // The text form shows the token and the exact join command, including the server URL.
  RunResult text = trusted.run({"enroll-token"});
  EXPECT_THAT(text.out, MatchesRegex("Enrollment token \\(valid for [0-9]+ seconds\\):\n\n    [^\n]+\n\n"
                                     "On the NEW device, run:\n    murkle-syncd join --server " +
                                     server.url() + " --token [^\n]+\n"));

  Device fresh;
  // join blocks until approval, so it runs on another thread with a 2-minute limit. The future
  // from std::async waits in its destructor, and join is destroyed before fresh and token, so the
  // captured references stay valid even if an assertion returns early.
  auto join = std::async(std::launch::async, [&] {
    return fresh.run({"join", "--server", server.url() + "/", "--token", token, "--device-name", "newbox",
                      "--timeout", "2m"});
  });
  std::string pending;
  // Polls up to 300 times at 200 ms intervals, about a minute, for the join to appear as pending.
  for (int i = 0; i < 300 && pending.empty(); ++i) {
    pending = deviceIn("pending");
    if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // If the device never appeared, join.get() waits for the join to end, up to its timeout, so its
  // output can explain why.
  if (pending.empty()) {
    RunResult failed = join.get();
    FAIL() << "no pending device; join said: " << failed.out << failed.err;
  }
  // Nothing is written while the device waits.
  EXPECT_FALSE(fresh.has("config.json"));
  EXPECT_FALSE(fresh.has("device.key"));

  // The id may come positionally, with spaces around it.
  RunResult r = trusted.run({"approve", " " + pending + " "});
  // The approve succeeded although the positional id was padded with spaces, so the id is trimmed.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Approved device " + pending + ". It can now unseal the account master key.\n");

  RunResult joined = join.get();
  ASSERT_EQ(joined.status, 0) << joined.err;
  // Before it waits, join reports the pending id and prints the approve command to run on a
  // trusted device.
  EXPECT_THAT(joined.out, StartsWith("Enrolled device \"newbox\" (device_id=" + pending +
                                     ", status=pending)\n\nApprove this device from an existing, trusted device:\n"
                                     "    murkle-syncd approve --device-id " +
                                     pending + "\n\nWaiting for approval...\n"));
  EXPECT_THAT(joined.out, HasSubstr("\nApproved \u2014 master key received. Setup complete.\n  config dir: " +
                                    fresh.configDir() + "\n  sync root:  " + fresh.home.path() + "/Murkle\n"));
  // Unlike a device from init, a joined device also holds wrap.key.
  for (const char* f : {"config.json", "device.key", "wrap.key", "master.key", "state.json"})
    EXPECT_TRUE(fresh.has(f)) << f;
  EXPECT_EQ(fresh.masterKeyFingerprint(), trusted.masterKeyFingerprint());

  // An approved device is no longer pending.
  r = trusted.run({"approve", "--device-id", pending});
  // Approval is allowed only while a device is pending. A second approve names its current status.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device " + pending + " is \"active\", not pending \u2014 nothing to approve\n");

  // The list, as text and as the tray's report, from the joined device.
  r = fresh.run({"devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Account: " + email + " (plan="));
  EXPECT_THAT(r.out, HasSubstr("\n\nDEVICE ID                               STATUS    LAST SEEN             NAME\n"));
  // The row for the joined device has its id, "active", an ISO-8601 last-seen time with Z or an
  // offset, its name and the "(this device)" marker.
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*\n" + pending +
                                  "    active    [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9:]{5}) *  newbox  "
                                  "\\(this device\\)\n(.|\n)*"));
  r = fresh.run({"devices", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json report = parseJson(r.out);
  EXPECT_EQ(report["this_device_id"], pending);
  EXPECT_EQ(report["account"]["email"], email);
  // The account holds exactly the two devices, and this_device is true only for the joined one.
  ASSERT_EQ(report["devices"].size(), 2u);
  for (const Json& d : report["devices"]) {
    EXPECT_EQ(d["this_device"].get<bool>(), d["id"] == pending);
    EXPECT_TRUE(d.contains("created_at"));
  }

  // Revoked: its signed requests are refused from then on.
  r = trusted.run({"revoke", "--device-id", pending});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked device " + pending + ". It can no longer sync.\n");
  r = fresh.run({"devices"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: api 403 "));
  r = fresh.run({"enroll-token"});
  EXPECT_EQ(r.status, 1);
}

// When a device revokes itself, the message warns that this device will stop syncing.
TEST_F(Trust, RevokingThisDeviceSaysSo) {
  // The device's own id comes from the this_device_id field of its own report.
  std::string self = parseJson(trusted.run({"devices", "--json"}).out)["this_device_id"].get<std::string>();
  RunResult r = trusted.run({"revoke", self});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked " + self + " \u2014 THIS device. It will stop syncing on its next request.\n");
}

// Nobody approves, so the 1-second timeout expires, and none of the five files a join would write
// may exist.
TEST_F(Trust, JoinTimeoutLeavesNothingBehind) {
  Device fresh;
  RunResult r = fresh.run({"join", "--server", server.url(), "--token", mintToken(), "--device-name", "slow",
                           "--timeout", "1s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: timed out waiting for approval after 1s\n");
  for (const char* f : {"config.json", "device.key", "wrap.key", "master.key", "state.json"})
    EXPECT_FALSE(fresh.has(f)) << f;
}

TEST_F(Trust, EnrolledDeviceRefusesJoinAndBadIdsAreRefused) {
  // join refuses on an enrolled device before any prompt, so standard output stays empty.
  RunResult r = trusted.run({"join"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: config already exists (device_id="));
  EXPECT_EQ(r.out, "") << "no prompt before the refusal";

  // Missing or malformed ids are rejected locally, each with its own message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"approve"}, "error: device-id is required (murkle-syncd approve --device-id <uuid>)\n"},
      {{"revoke"}, "error: device-id is required (murkle-syncd revoke --device-id <uuid>)\n"},
      {{"revoke", "--device-id", "nope"}, "error: invalid device-id: invalid UUID length: 4\n"},
  };
  for (const auto& c : cases) {
    r = trusted.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace murkle::e2e
