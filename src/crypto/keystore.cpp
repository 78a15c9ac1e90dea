/*
 * Keeps the device signing key and the sealed local secrets in the configuration directory.
 * device.key is protected by a key derived from a per-user secret. A mutex-guarded, process-wide
 * cache holds the plaintext key after the first load or save. Other secrets are sealed under keys
 * derived from the device key plus a label, so reading any of them loads the device key first.
 * Older plaintext files are recognised by their length and rewritten sealed.
 */
#include "crypto/keystore.h"

#include <mutex>

#include <sodium.h>

#include "base/error.h"
#include "base/files.h"
#include "config/paths.h"
#include "crypto/envelope.h"
#include "platform/user_secret.h"

namespace murkle::crypto {

namespace {

// Equals libsodium's crypto_sign_SECRETKEYBYTES, so keys from generateDeviceKey pass the length
// checks below.
constexpr size_t kDeviceKeySize = 64;

// HKDF info of the per-user protection key. Part of every device.key ever written:
// never change it.
constexpr std::string_view kProtectEntropy = "murkle-syncd device key v1";
// The length is pinned so that an edit to the string fails the build. A different info string
// would derive a different key, and no existing device.key would open.
static_assert(kProtectEntropy.size() == 26);

std::mutex cacheMutex;
Bytes cachedDeviceKey;  // guarded by cacheMutex

void cacheDeviceKey(ByteView key) {
  std::lock_guard lock(cacheMutex);
  secureZero(cachedDeviceKey);
  cachedDeviceKey.assign(key.begin(), key.end());
}

bool hasMagic(std::string_view data) { return data.substr(0, kDeviceKeyMagic.size()) == kDeviceKeyMagic; }

std::string configPath(std::string_view fileName) { return config::configFile(std::string(fileName)); }

}  // namespace

DeviceKeyPair::~DeviceKeyPair() { secureZero(privateKey); }

DeviceKeyPair generateDeviceKey() {
  DeviceKeyPair pair;
  pair.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
  pair.privateKey.resize(crypto_sign_SECRETKEYBYTES);
  if (sodium_init() < 0 || crypto_sign_keypair(pair.publicKey.data(), pair.privateKey.data()) != 0) {
    throw Error("generate ed25519: key generation failed");
  }
  return pair;
}

Bytes generateMasterKey() {
  return wrapErrors("read random for master key", [] { return randomBytes(kMasterKeySize); });
}

Bytes dpapiProtect(ByteView data, bool protect) {
  if (data.empty()) throw Error("dpapi: empty input");
  // Opening never creates the per-user secret: without it nothing can be opened anyway.
  Bytes secret = protect ? platform::loadOrCreateUserSecret() : platform::loadUserSecret();
  // The secret is wiped as soon as the 32-byte key is derived, and the key is wiped on both the
  // success and error paths.
  Bytes key = hkdfSha256(secret, {}, kProtectEntropy, kKeySize);
  secureZero(secret);
  Bytes out;
  try {
    out = protect ? aeadEncrypt(data, key) : aeadDecrypt(data, key);
  } catch (...) {
    secureZero(key);
    throw;
  }
  secureZero(key);
  // A 28-byte blob opens to an empty plaintext, which is rejected here along with any other empty
  // result.
  if (out.empty()) throw Error("dpapi: empty output");
  return out;
}

void saveDeviceKey(ByteView privateKey) {
  if (privateKey.size() != kDeviceKeySize) {
    throw errorf("device key has wrong length: got {} want {}", privateKey.size(), kDeviceKeySize);
  }
  std::string dir = config::configDir();
  Bytes blob = wrapErrors("os-protect device key", [&] { return dpapiProtect(privateKey, true); });
  std::string content(kDeviceKeyMagic);
  content.append(blob.begin(), blob.end());
  wrapErrors("write device key",
             [&] { writeFileAtomic(joinPath(dir, std::string(kDeviceKeyFile)), content, 0600); });
  // The key is cached only after the file is written, so a failed write leaves the previous cached
  // key in place.
  cacheDeviceKey(privateKey);
}

Bytes loadDeviceKey() {
  // On success the loop runs at most twice. A migration saves and caches the key, so the next pass
  // returns from the cache.
  for (;;) {
    {
      std::lock_guard lock(cacheMutex);
      if (cachedDeviceKey.size() == kDeviceKeySize) return cachedDeviceKey;
    }
    std::string path = configPath(kDeviceKeyFile);
    std::string data = wrapErrors("read device key (run `murkle-syncd init`)", [&] { return readFile(path); });
    ZeroOnExit zeroData(data);

    if (data.size() >= kDeviceKeyMagic.size() && hasMagic(data)) {
      Bytes key = wrapErrors("os-unprotect device key",
                             [&] { return dpapiProtect(asBytes(data).subspan(kDeviceKeyMagic.size()), false); });
      if (key.size() != kDeviceKeySize) {
        size_t got = key.size();
        secureZero(key);
        throw errorf("device key has wrong length: got {} want {}", got, kDeviceKeySize);
      }
      cacheDeviceKey(key);
      return key;
    }
    // Without the magic, only a file of exactly 64 bytes is taken as the older plaintext key.
    if (data.size() != kDeviceKeySize) {
      throw errorf("device key has wrong length: got {} want {}", data.size(), kDeviceKeySize);
    }
    // The older plaintext form: protect it, and make sure the plaintext is gone.
    wrapErrors("migrate plaintext device.key", [&] { saveDeviceKey(asBytes(data)); });
    std::string again = wrapErrors("re-read migrated device.key", [&] { return readFile(path); });
    ZeroOnExit zeroAgain(again);
    // The re-read must differ from the plaintext, must not be 64 bytes long, and must start with
    // the magic. Otherwise the plaintext key may still be on disk.
    if (again == data || again.size() == kDeviceKeySize || !hasMagic(again)) {
      throw Error("migrate left plaintext device.key on disk");
    }
  }
}

void forgetCachedDeviceKey() {
  std::lock_guard lock(cacheMutex);
  secureZero(cachedDeviceKey);
  cachedDeviceKey.clear();
}

Bytes deviceSealKey(std::string_view label) {
  Bytes deviceKey = loadDeviceKey();
  try {
    // The copy of the device key is wiped on both paths, so only the 32-byte derived key leaves
    // the function.
    Bytes key = wrapErrors(fmt::format("hkdf {}", label), [&] { return hkdfSha256(deviceKey, {}, label, kKeySize); });
    secureZero(deviceKey);
    return key;
  } catch (...) {
    secureZero(deviceKey);
    throw;
  }
}

Bytes sealLocalSecret(std::string_view label, ByteView plaintext) {
  Bytes key = deviceSealKey(label);
  try {
    Bytes out = aeadEncrypt(plaintext, key);
    secureZero(key);
    return out;
  } catch (...) {
    secureZero(key);
    throw;
  }
}

Bytes openLocalSecret(std::string_view label, ByteView envelope) {
  Bytes key = deviceSealKey(label);
  try {
    Bytes out = aeadDecrypt(envelope, key);
    secureZero(key);
    return out;
  } catch (...) {
    secureZero(key);
    throw;
  }
}

void writeSealedSecret(std::string_view fileName, std::string_view label, ByteView plaintext) {
  Bytes sealed = sealLocalSecret(label, plaintext);
  // Written atomically with mode 0600, so readers see either the old or the new sealed file.
  writeFileAtomic(configPath(fileName), toString(sealed), 0600);
}

Bytes readSealedSecret(std::string_view fileName, std::string_view label, size_t expectedLength) {
  std::string data = readFile(configPath(fileName));
  ZeroOnExit zeroData(data);
  // An envelope is always 28 bytes longer than its plaintext, so a file of exactly the expected
  // length can only be the older plaintext form. For the 32-byte master key, a sealed file is 60
  // bytes.
  if (data.size() == expectedLength) {
    // The older plaintext form. Sealing it is best effort: a later read tries again.
    try {
      writeSealedSecret(fileName, label, asBytes(data));
    } catch (const std::exception&) {
    }
    return toBytes(data);
  }
  Bytes plain = wrapErrors(fmt::format("unseal {}", fileName), [&] { return openLocalSecret(label, asBytes(data)); });
  // The length is checked after opening too, so a sealed secret of the wrong size fails with both
  // sizes named but no key bytes.
  if (plain.size() != expectedLength) {
    size_t got = plain.size();
    secureZero(plain);
    throw errorf("{} plaintext has wrong length: got {} want {}", fileName, got, expectedLength);
  }
  return plain;
}

void saveMasterKey(ByteView masterKey) {
  if (masterKey.size() != kMasterKeySize) {
    throw errorf("master key must be {} bytes, got {}", kMasterKeySize, masterKey.size());
  }
  wrapErrors("write master key", [&] { writeSealedSecret(kMasterKeyFile, kMasterSealLabel, masterKey); });
}

Bytes loadMasterKey() {
  return wrapErrors("read master key (run `murkle-syncd init`)",
                    [] { return readSealedSecret(kMasterKeyFile, kMasterSealLabel, kMasterKeySize); });
}

}  // namespace murkle::crypto
