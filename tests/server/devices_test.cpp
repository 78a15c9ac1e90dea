// Enrollment modes, trusted-device joining and approval, revocation, the account
// overview, and password change with independent spaces.

#include "crypto/wrap_key.h"
#include "server_fixture.h"

namespace murkle::server {
namespace {

using testing::Account;
using testing::apiErrorOf;
using testing::b64;
using testing::Device;
using testing::Password;
using testing::RunningServer;
using testing::TempDir;

// The account is created in SetUp, after the server has started, because members initialize before
// SetUp runs.
class DevicesTest : public ::testing::Test {
 protected:
  TempDir dir;
  RunningServer server{dir.path() + "/data"};
  Account account{server.url(), "owner@example.com"};
  void SetUp() override { account.create(); }
};

TEST_F(DevicesTest, CoordinatedDevicesShareOneSpaceAndIndependentOnesGetTheirOwn) {
  Device a = account.enroll("coordinated");
  // An empty mode is treated as coordinated.
  Device b = account.enroll("");  // no mode means coordinated
  Device x = account.enroll("independent");
  EXPECT_EQ(a.enrolled.status, "active");
  EXPECT_EQ(a.enrolled.mode, "coordinated");
  EXPECT_EQ(b.enrolled.mode, "coordinated");
  // Coordinated devices share one space id; the independent device gets its own.
  EXPECT_EQ(a.enrolled.spaceId, b.enrolled.spaceId);
  EXPECT_EQ(x.enrolled.mode, "independent");
  EXPECT_NE(x.enrolled.spaceId, a.enrolled.spaceId);

  // Files live per namespace.
  std::string path = testing::randomB64(32);
  Account::put(a.client, path, testing::randomHex64());
  // A file put through a is visible to b in the same space but not to x.
  EXPECT_EQ(b.client.Delta(Time(), "", 0).files.size(), 1u);
  EXPECT_TRUE(x.client.Delta(Time(), "", 0).files.empty());
  // The same path hash in another space is a separate record, so no 409 follows.
  Account::put(x.client, path, testing::randomHex64());  // no conflict across spaces

  // An unknown mode name is a field error.
  EXPECT_EQ(apiErrorOf([&] { account.enroll("shared"); }).code(), "INVALID_FIELD");
  Account stranger(server.url(), "stranger@example.com");
  // Registers only and never sets a master key.
  stranger.anon().Register(stranger.email(), stranger.password().loginHashString());
  // An account without a master key cannot enroll by password yet.
  EXPECT_EQ(apiErrorOf([&] { stranger.enroll("independent"); }).code(), "AUTH_FAILED");
}

TEST_F(DevicesTest, TrustedJoinWaitsForApprovalAndReceivesTheSealedKey) {
  Device trusted = account.enroll();
  // The token is for enrolling one device and reports an expiresIn of 900.
  auto token = trusted.client.IssueEnrollmentToken();
  EXPECT_EQ(token.expiresIn, 900);

  auto deviceKey = crypto::generateDeviceKey();
  auto wrapKey = crypto::generateWrapKey();
  api::Client joiner(server.url());
  // An unauthenticated client sends the new device's name, public key, the token and its wrap
  // public key, and the device comes back pending.
  auto enrolled = joiner.EnrollTrusted("laptop", b64(deviceKey.publicKey), token.enrollmentToken, b64(wrapKey.publicKey));
  EXPECT_EQ(enrolled.status, "pending");
  // A second client signs as the pending device with its id and private key.
  api::Client pending(server.url(), enrolled.deviceId, deviceKey.privateKey);

  // The token was for one device only.
  auto reused = apiErrorOf([&] {
    // A second device presenting the same token is refused.
    joiner.EnrollTrusted("other", b64(crypto::generateDeviceKey().publicKey), token.enrollmentToken,
                         b64(wrapKey.publicKey));
  });
  EXPECT_EQ(reused.code(), "AUTH_FAILED");

  // A pending device may read its own status and nothing else.
  EXPECT_EQ(pending.DeviceStatus(enrolled.deviceId).status, "pending");
  auto refused = apiErrorOf([&] { pending.AccountMe(); });
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.code(), "DEVICE_PENDING");
  EXPECT_EQ(apiErrorOf([&] { pending.DeviceStatus(trusted.enrolled.deviceId); }).code(), "DEVICE_PENDING");

  // The active device reads the pending device's wrap public key from its status and seals a
  // random 32-byte master key for it.
  auto status = trusted.client.DeviceStatus(enrolled.deviceId);
  EXPECT_EQ(status.wrapPublicKey, b64(wrapKey.publicKey));
  Bytes masterKey = crypto::randomBytes(32);
  std::string sealed = b64(crypto::sealForWrapKey(status.wrapPublicKey, masterKey));
  // The approval must name the same wrap public key the joiner registered; any other key is
  // refused with WRAP_KEY_MISMATCH.
  auto mismatch = apiErrorOf(
      [&] { trusted.client.ApproveDevice(sealed, b64(crypto::generateWrapKey().publicKey), enrolled.deviceId); });
  EXPECT_EQ(mismatch.code(), "WRAP_KEY_MISMATCH");
  trusted.client.ApproveDevice(sealed, status.wrapPublicKey, enrolled.deviceId);
  // A second approval of the now-active device is refused with DEVICE_NOT_PENDING.
  EXPECT_EQ(apiErrorOf([&] { trusted.client.ApproveDevice(sealed, status.wrapPublicKey, enrolled.deviceId); }).code(),
            "DEVICE_NOT_PENDING");

  auto approved = pending.DeviceStatus(enrolled.deviceId);
  EXPECT_EQ(approved.status, "active");
  // The joiner opens the sealed key from its own status with its wrap key pair and gets back
  // exactly the bytes that were sealed.
  Bytes opened =
      crypto::openWrappedMasterKey(wrapKey.publicKey, wrapKey.privateKey, decodeBase64Std(approved.wrappedMasterKey));
  EXPECT_EQ(opened, masterKey);
  EXPECT_EQ(pending.AccountMe().user.email, account.email());
}

TEST_F(DevicesTest, OnlyCoordinatedDevicesMintTokens) {
  Device independent = account.enroll("independent");
  // Independent devices cannot issue enrollment tokens, and an invented token is refused.
  EXPECT_EQ(apiErrorOf([&] { independent.client.IssueEnrollmentToken(); }).code(), "NOT_COORDINATED");
  EXPECT_EQ(apiErrorOf([&] { api::Client(server.url()).EnrollTrusted("x", testing::randomB64(32), "bogus", testing::randomB64(32)); })
                .code(),
            "AUTH_FAILED");
}

TEST_F(DevicesTest, RevokedDevicesAreRefusedButMayReadTheirOwnStatus) {
  Device a = account.enroll();
  Device b = account.enroll();
  // Devices are listed in enrollment order; only a has a lastSeenAt, because it signed this call.
  auto me = a.client.AccountMe();
  ASSERT_EQ(me.devices.size(), 2u);
  EXPECT_EQ(me.user.email, account.email());
  EXPECT_EQ(me.devices[0].id, a.enrolled.deviceId);
  EXPECT_TRUE(me.devices[0].lastSeenAt.has_value());
  EXPECT_FALSE(me.devices[1].lastSeenAt.has_value());  // b has not signed anything yet

  // After revocation b can still read its own status, which is "revoked", while every other call,
  // including another device's status, is a 403 DEVICE_REVOKED.
  a.client.RevokeDevice(b.enrolled.deviceId);
  EXPECT_EQ(b.client.DeviceStatus(b.enrolled.deviceId).status, "revoked");
  for (auto call : std::vector<std::function<void()>>{
           [&] { b.client.AccountMe(); },
           [&] { b.client.Delta(Time(), "", 0); },
           [&] { b.client.PresignUpload("x.enc"); },
           [&] { b.client.DeviceStatus(a.enrolled.deviceId); },
       }) {
    auto e = apiErrorOf(call);
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.code(), "DEVICE_REVOKED");
  }
  EXPECT_EQ(a.client.AccountMe().devices[1].status, "revoked");

  Account other(server.url(), "other@example.com");
  other.create();
  Device foreign = other.enroll();
  // A device of another account answers 404 for both revoke and status.
  EXPECT_EQ(apiErrorOf([&] { a.client.RevokeDevice(foreign.enrolled.deviceId); }).status(), 404);
  EXPECT_EQ(apiErrorOf([&] { a.client.DeviceStatus(foreign.enrolled.deviceId); }).status(), 404);
}

// Builds a change request authorized by current's auth secret and carrying next's wrapped key,
// salt, verifier, login hash and bind; the last two fields are left empty.
api::ChangePasswordReq changeTo(const Account& a, const Password& current, const Password& next) {
  return api::ChangePasswordReq{a.email(), current.authSecret(), next.wrapped(), b64(next.masterKeySalt),
                                next.verifier(), next.loginHashString(), next.bind, "", {}};
}

// Builds a staged re-wrap authorized by current's auth secret and carrying next's wrap data and
// bind; the test below shows a re-wrap staged with another password's bind does not count.
api::StageSpaceRewrapReq stageFor(const Account& a, const Password& current, const Password& next) {
  return api::StageSpaceRewrapReq{a.email(), current.authSecret(), "", next.wrapped(), b64(next.masterKeySalt),
                                  next.verifier(), "", next.bind};
}

TEST_F(DevicesTest, PasswordChangeWaitsForEveryIndependentSpace) {
  Device coordinated = account.enroll();
  Device independent = account.enroll("independent");
  Password current = account.password();
  Password next;
  // Gives the independent space its own master key under the current password; a second set is
  // refused, as is a set from a coordinated device.
  api::SetSpaceMasterKeyReq spaceKey{current.wrapped(), b64(current.masterKeySalt), current.verifier()};
  independent.client.SetSpaceMasterKey(spaceKey);
  EXPECT_EQ(apiErrorOf([&] { independent.client.SetSpaceMasterKey(spaceKey); }).code(), "MASTER_KEY_EXISTS");
  EXPECT_EQ(apiErrorOf([&] { coordinated.client.SetSpaceMasterKey(spaceKey); }).code(), "NOT_INDEPENDENT");

  // With an independent space key in place, the change is refused until a re-wrap is staged for
  // it.
  auto incomplete = apiErrorOf([&] { account.anon().ChangePassword(changeTo(account, current, next)); });
  EXPECT_EQ(incomplete.code(), "SPACE_WRAPS_INCOMPLETE");

  // A re-wrap staged for some other new password does not count.
  Password elsewhere;
  independent.client.StageSpaceRewrap(stageFor(account, current, elsewhere));
  EXPECT_EQ(apiErrorOf([&] { account.anon().ChangePassword(changeTo(account, current, next)); }).code(),
            "SPACE_WRAPS_INCOMPLETE");
  // Staging needs the current password's auth secret; a random password's secret is refused.
  EXPECT_EQ(apiErrorOf([&] { independent.client.StageSpaceRewrap(stageFor(account, Password(), next)); }).code(),
            "AUTH_FAILED");

  independent.client.StageSpaceRewrap(stageFor(account, current, next));
  // Even after staging, the change itself still needs the right auth secret.
  EXPECT_EQ(apiErrorOf([&] {
              auto wrong = changeTo(account, current, next);
              wrong.authSecret = Password().authSecret();
              account.anon().ChangePassword(wrong);
            }).code(),
            "AUTH_FAILED");
  api::ChangePasswordReq change = changeTo(account, current, next);
  // After the change, the new password fetches the new wrapped key and the old one is refused.
  account.anon().ChangePassword(change);
  EXPECT_EQ(account.anon().FetchMasterKey(account.email(), next.authSecret(), "").wrappedMasterKey,
            change.wrappedMasterKey);
  EXPECT_EQ(apiErrorOf([&] { account.anon().FetchMasterKey(account.email(), current.authSecret(), ""); }).code(),
            "AUTH_FAILED");

  // The staged re-wrap was used up; a revoked independent device stops blocking.
  Password third;
  // The staged re-wrap was consumed, so the next change is blocked again.
  EXPECT_EQ(apiErrorOf([&] { account.anon().ChangePassword(changeTo(account, next, third)); }).code(),
            "SPACE_WRAPS_INCOMPLETE");
  // Revoking the independent device takes its space out of the check, and the change goes through
  // without staging.
  coordinated.client.RevokeDevice(independent.enrolled.deviceId);
  account.anon().ChangePassword(changeTo(account, next, third));
}

TEST_F(DevicesTest, PasswordChangeWithoutIndependentSpacesNeedsNoStaging) {
  // This independent device never got a space key, so there is nothing to re-wrap, and the change
  // succeeds even with passwordBind cleared.
  account.enroll("independent");  // enrolled but never given a space key: nothing to re-wrap
  Password next;
  auto change = changeTo(account, account.password(), next);
  change.passwordBind.clear();
  account.anon().ChangePassword(change);
  EXPECT_EQ(account.anon().FetchLoginKDF(account.email()).salt, b64(next.loginSalt));
}

}  // namespace
}  // namespace murkle::server
