#pragma once
// The device's local secrets in the configuration directory:
//
//   device.key  "MRKLK1\n" + the 64-byte Ed25519 private key under the per-user
//               protection (dpapiProtect)
//   master.key  envelope of the 32-byte master key under deviceSealKey("local/v1/master-seal")
//   wrap.key    envelope of the X25519 private key under deviceSealKey("local/v1/wrap-seal")
//
// All three are written 0600 from the moment they are created, by temporary file and
// rename, so a crash never leaves a torn key. Older plaintext forms (a 64-byte
// device.key, a sealed file of exactly its plaintext length) are converted on first
// read. No key material ever appears in an error text.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace murkle::crypto {

inline constexpr std::string_view kDeviceKeyFile = "device.key";
inline constexpr std::string_view kMasterKeyFile = "master.key";
inline constexpr std::string_view kWrapKeyFile = "wrap.key";
inline constexpr std::string_view kMasterSealLabel = "local/v1/master-seal";
inline constexpr std::string_view kWrapSealLabel = "local/v1/wrap-seal";
inline constexpr std::string_view kDeviceKeyMagic = "MRKLK1\n";

struct DeviceKeyPair {
  Bytes publicKey;   // 32 bytes, registered with the server
  Bytes privateKey;  // 64 bytes: seed followed by the public key
  DeviceKeyPair() = default;
  DeviceKeyPair(const DeviceKeyPair&) = default;
  DeviceKeyPair& operator=(const DeviceKeyPair&) = default;
  ~DeviceKeyPair();
};

// Error: "generate ed25519: …".
DeviceKeyPair generateDeviceKey();
// 32 random bytes. Error: "read random for master key: …".
Bytes generateMasterKey();

// Protects and writes device.key and fills the process-wide cache.
// Errors: "device key has wrong length: got N want 64", the config dir's error,
// "os-protect device key: …", "write device key: …".
void saveDeviceKey(ByteView privateKey);
// The 64-byte private key: from the cache, else from device.key (a plaintext file is
// migrated first). Errors: "read device key (run `murkle-syncd init`): …",
// "os-unprotect device key: …", "device key has wrong length: got N want 64",
// "migrate plaintext device.key: …", "re-read migrated device.key: …",
// "migrate left plaintext device.key on disk".
Bytes loadDeviceKey();
// Empties the cache so the next load reads device.key again (tests; a command that
// has just replaced device.key by other means).
void forgetCachedDeviceKey();

// Error: "master key must be 32 bytes, got N", "write master key: …".
void saveMasterKey(ByteView masterKey);
// Error: "read master key (run `murkle-syncd init`): …".
Bytes loadMasterKey();

// HKDF-SHA-256 of the device private key, empty salt, info = label; 32 bytes.
Bytes deviceSealKey(std::string_view label);
Bytes sealLocalSecret(std::string_view label, ByteView plaintext);
Bytes openLocalSecret(std::string_view label, ByteView envelope);

// The sealed key file format in the configuration directory.
void writeSealedSecret(std::string_view fileName, std::string_view label, ByteView plaintext);
// Errors: the read error unchanged, "unseal <file>: …",
// "<file> plaintext has wrong length: got N want M".
Bytes readSealedSecret(std::string_view fileName, std::string_view label, size_t expectedLength);

// The per-user data protection (this platform's stand-in for DPAPI): with `protect`
// set, seals `data` under a key bound to the current user; otherwise opens such a
// blob. A blob made by another user (or for another per-user secret) does not open.
// Errors: "dpapi: empty input", "dpapi: empty output", the per-user secret's error,
// AuthenticationError.
Bytes dpapiProtect(ByteView data, bool protect);

}  // namespace murkle::crypto
