/*
 * Tests how device, master and wrap keys are stored under the scratch home from KeyHomeTest. The
 * device key is written with a header and passed through dpapiProtect, which depends on a per-user
 * secret under XDG_DATA_HOME, and is cached process-wide once loaded, so the cache is cleared
 * before any reload that must touch disk. Master and wrap keys are sealed files that need the
 * device key, and plaintext key files are rewritten in protected form when loaded. Errors are
 * compared by full message text.
 */
#include "crypto/keystore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/envelope.h"
#include "crypto/wrap_key.h"
#include "key_home.h"

namespace murkle::crypto {
namespace {

// The message any authentication failure carries, taken from the type rather than written out.
const std::string kAuthFailed = AuthenticationError().text();

class KeyStore : public KeyHomeTest {
 protected:
  // Only the key files themselves: no temporary files left behind.
  std::vector<std::string> configEntries() const {
    std::vector<std::string> names;
    // Sorted names of every entry, so a leftover temporary file would show up in the comparison.
    for (const auto& e : std::filesystem::directory_iterator(configDir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(KeyStore, DeviceKeyIsProtectedOnDiskAndLoadsBack) {
  DeviceKeyPair pair = generateDeviceKey();
  ASSERT_EQ(pair.publicKey.size(), 32u);
  ASSERT_EQ(pair.privateKey.size(), 64u);
  saveDeviceKey(pair.privateKey);

  std::string onDisk = readFile(configFile(kDeviceKeyFile));
  EXPECT_EQ(onDisk.substr(0, 7), "MRKLK1\n");
  // The first 32 private key bytes must not appear in the file as they are.
  EXPECT_EQ(onDisk.find(toString(ByteView(pair.privateKey).first(32))), std::string::npos);
  EXPECT_EQ(modeOf(configFile(kDeviceKeyFile)), 0600u);
  EXPECT_EQ(modeOf(configDir), 0700u);
  // Saving also creates the per-user secret and its directory, both private to the owner.
  EXPECT_EQ(modeOf(home + "/data/murkle/user-protect.key"), 0600u);
  EXPECT_EQ(modeOf(home + "/data/murkle"), 0700u);
  EXPECT_EQ(configEntries(), std::vector<std::string>{"device.key"});

  forgetCachedDeviceKey();
  EXPECT_EQ(loadDeviceKey(), pair.privateKey);
  // Once loaded, the key comes from the process-wide cache.
  std::filesystem::remove(configFile(kDeviceKeyFile));
  EXPECT_EQ(loadDeviceKey(), pair.privateKey);
}

TEST_F(KeyStore, PlaintextDeviceKeyIsMigrated) {
  DeviceKeyPair pair = generateDeviceKey();
  makeDirs(configDir, 0700);
  // A raw 64-byte key with no header, the form loadDeviceKey migrates.
  writeFileInPlace(configFile(kDeviceKeyFile), toString(pair.privateKey), 0600);

  EXPECT_EQ(loadDeviceKey(), pair.privateKey);
  std::string onDisk = readFile(configFile(kDeviceKeyFile));
  EXPECT_EQ(onDisk.substr(0, 7), "MRKLK1\n");
  // Loading rewrote the file in protected form behind the header, so it is no longer the raw 64
  // bytes.
  EXPECT_NE(onDisk.size(), 64u);
  forgetCachedDeviceKey();
  EXPECT_EQ(loadDeviceKey(), pair.privateKey);
}

TEST_F(KeyStore, BadDeviceKeyFiles) {
  makeDirs(configDir, 0700);
  const std::string path = configFile(kDeviceKeyFile);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;
  };
  const Case cases[] = {
      {"missing", std::nullopt,
       "read device key (run `murkle-syncd init`): open " + path + ": no such file or directory"},
      {"magic only", "MRKLK1\n", "os-unprotect device key: dpapi: empty input"},
      {"ten bytes", std::string(10, 'x'), "device key has wrong length: got 10 want 64"},
      {"garbage blob", "MRKLK1\n" + std::string(40, 'g'), "os-unprotect device key: " + kAuthFailed},
      {"protected 63 bytes", "MRKLK1\n" + toString(dpapiProtect(Bytes(63, 7), true)),
       "device key has wrong length: got 63 want 64"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) writeFileInPlace(path, *c.content, 0600);
    // Without clearing the cache, a key loaded in an earlier case would be returned and hide this
    // file's fault.
    forgetCachedDeviceKey();
    EXPECT_EQ(errorText([] { loadDeviceKey(); }), c.error) << c.name;
  }
  // Saving checks the length as well: 32 bytes is refused.
  EXPECT_EQ(errorText([] { saveDeviceKey(Bytes(32)); }), "device key has wrong length: got 32 want 64");
}

TEST_F(KeyStore, DeviceKeyOfAnotherUserDoesNotOpen) {
  saveDeviceKey(generateDeviceKey().privateKey);
  std::string otherSecret = home + "/other/murkle/user-protect.key";

  // Moving XDG_DATA_HOME stands in for another user, whose secret does not exist yet.
  useDataHome("other");
  forgetCachedDeviceKey();
  EXPECT_EQ(errorText([] { loadDeviceKey(); }),
            "os-unprotect device key: open " + otherSecret + ": no such file or directory");
  EXPECT_FALSE(pathExists(otherSecret));  // opening never creates a secret

  // Protecting anything creates this user's secret, so the next load gets as far as authentication
  // and fails there.
  dpapiProtect(asBytes("x"), true);  // now this "user" has a secret of its own
  EXPECT_EQ(errorText([] { loadDeviceKey(); }), "os-unprotect device key: " + kAuthFailed);
  // dpapiProtect itself refuses empty input.
  EXPECT_EQ(errorText([] { dpapiProtect({}, true); }), "dpapi: empty input");
}

TEST_F(KeyStore, MasterKeySealedUnderTheDeviceKey) {
  saveDeviceKey(generateDeviceKey().privateKey);
  Bytes master = generateMasterKey();
  saveMasterKey(master);
  // The sealed file is 60 bytes, 28 more than the 32-byte master key.
  EXPECT_EQ(readFile(configFile(kMasterKeyFile)).size(), 60u);
  EXPECT_EQ(modeOf(configFile(kMasterKeyFile)), 0600u);
  EXPECT_EQ(loadMasterKey(), master);
  EXPECT_EQ(errorText([] { saveMasterKey(Bytes(16)); }), "master key must be 32 bytes, got 16");

  // A new device key makes the old sealed file unreadable.
  saveDeviceKey(generateDeviceKey().privateKey);
  // Sealing is tied to the device key: once a new one is saved, the old master.key fails to
  // unseal.
  EXPECT_EQ(errorText([] { loadMasterKey(); }),
            "read master key (run `murkle-syncd init`): unseal master.key: " + kAuthFailed);

  // A properly sealed 16-byte secret unseals but fails the length check.
  writeSealedSecret(kMasterKeyFile, kMasterSealLabel, Bytes(16, 1));
  EXPECT_EQ(errorText([] { loadMasterKey(); }),
            "read master key (run `murkle-syncd init`): master.key plaintext has wrong length: got 16 want 32");

  std::filesystem::remove(configFile(kMasterKeyFile));
  EXPECT_EQ(errorText([] { loadMasterKey(); }), "read master key (run `murkle-syncd init`): open " +
                                                     configFile(kMasterKeyFile) + ": no such file or directory");
}

TEST_F(KeyStore, PlaintextMasterKeyIsSealedOnFirstRead) {
  saveDeviceKey(generateDeviceKey().privateKey);
  Bytes master = generateMasterKey();
  // An old, too-open plaintext file: the sealed replacement is private from the start.
  writeFileInPlace(configFile(kMasterKeyFile), toString(master), 0644);

  // The first load reads the plaintext and writes a sealed 60-byte file with mode 0600; the second
  // reads the sealed form.
  EXPECT_EQ(loadMasterKey(), master);
  EXPECT_EQ(readFile(configFile(kMasterKeyFile)).size(), 60u);
  EXPECT_EQ(modeOf(configFile(kMasterKeyFile)), 0600u);
  EXPECT_EQ(loadMasterKey(), master);
  // Only the two key files remain; the rewrite leaves nothing temporary.
  EXPECT_EQ(configEntries(), (std::vector<std::string>{"device.key", "master.key"}));
}

TEST_F(KeyStore, PlaintextMasterKeyStillLoadsWhenSealingFails) {
  // Without a device key the rewrite cannot happen; the read still succeeds.
  makeDirs(configDir, 0700);
  Bytes master = generateMasterKey();
  writeFileInPlace(configFile(kMasterKeyFile), toString(master), 0600);
  EXPECT_EQ(loadMasterKey(), master);
  // The file stays as the raw 32 bytes.
  EXPECT_EQ(readFile(configFile(kMasterKeyFile)).size(), 32u);
}

TEST_F(KeyStore, WrapKeyFileAndSealedBox) {
  saveDeviceKey(generateDeviceKey().privateKey);
  WrapKeyPair wrap = generateWrapKey();
  ASSERT_EQ(wrap.publicKey.size(), 32u);
  ASSERT_EQ(wrap.privateKey.size(), 32u);
  saveWrapKey(wrap.privateKey);
  Bytes sealedFile = toBytes(readFile(configFile(kWrapKeyFile)));
  EXPECT_EQ(sealedFile.size(), 60u);
  EXPECT_EQ(modeOf(configFile(kWrapKeyFile)), 0600u);
  EXPECT_EQ(openLocalSecret(kWrapSealLabel, sealedFile), wrap.privateKey);
  // A secret sealed under the wrap label does not open under the master label.
  EXPECT_THROW(openLocalSecret(kMasterSealLabel, sealedFile), AuthenticationError);

  Bytes master = generateMasterKey();
  Bytes box = sealForWrapKey(base64Std(wrap.publicKey), master);
  // The box for a 32-byte master key is 80 bytes.
  EXPECT_EQ(box.size(), 80u);
  EXPECT_EQ(openWrappedMasterKey(wrap.publicKey, wrap.privateKey, box), master);

  const std::string wrongKey = "open sealed master key failed (wrong device key?)";
  WrapKeyPair other = generateWrapKey();
  // A different key pair and a box cut to 40 bytes both give the same wrong-device-key message.
  EXPECT_EQ(errorText([&] { openWrappedMasterKey(other.publicKey, other.privateKey, box); }), wrongKey);
  EXPECT_EQ(errorText([&] { openWrappedMasterKey(wrap.publicKey, wrap.privateKey, ByteView(box).first(40)); }),
            wrongKey);
  EXPECT_EQ(errorText([&] { sealForWrapKey(base64Std(Bytes(31)), master); }),
            "wrap public key has wrong length: got 31 want 32");
  // Invalid base64 is reported under a decode prefix; only the start of the message is checked.
  EXPECT_EQ(errorText([&] { sealForWrapKey("%%%", master); }).rfind("decode wrap public key: illegal base64", 0),
            0u);
}

}  // namespace
}  // namespace murkle::crypto
