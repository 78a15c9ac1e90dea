// Argon2id at the fixed parameters costs a noticeable fraction of a second per
// derivation, so these tests derive as few values as they can.

#include "crypto/password_keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/envelope.h"

namespace murkle::crypto {
namespace {

// Runs fn and returns the what() text of any std::exception it throws, or "(no error)" if it
// returns normally. This lets tests compare exact messages. Exceptions not derived from
// std::exception still propagate.
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PasswordKeys, DeriveKeysIsDeterministicAndSaltSensitive) {
  // Each run uses a random 16-byte salt, so the test does not depend on any particular salt value.
  Bytes salt = randomBytes(16);
  PasswordKeys a = deriveKeys("correct horse", salt);
  PasswordKeys b = deriveKeys("correct horse", salt);
  EXPECT_EQ(a.masterKeyWrapKey, b.masterKeyWrapKey);
  EXPECT_EQ(a.authKey, b.authKey);
  EXPECT_EQ(a.masterKeyWrapKey.size(), 32u);
  // The wrap key and the auth key come from the same password and salt but must still differ.
  EXPECT_NE(a.masterKeyWrapKey, a.authKey);

  // Changing a single bit of the salt must change both derived keys.
  salt[7] ^= 1;
  PasswordKeys c = deriveKeys("correct horse", salt);
  EXPECT_NE(c.masterKeyWrapKey, a.masterKeyWrapKey);
  EXPECT_NE(c.authKey, a.authKey);

  // Argon2 itself does not allow salts under 8 bytes; that is a clear error, not a crash.
  EXPECT_EQ(errorText([] { deriveKeys("pw", Bytes(4)); }), "argon2id: salt is too short");
}

TEST(PasswordKeys, LoginHashStringsAndTheMatchingProof) {
  std::string first = loginPasswordHash("hunter2");
  std::string second = loginPasswordHash("hunter2");
  // Each call picks its own salt, so two hashes of the same password differ.
  EXPECT_NE(first, second);
  // The 97 characters are a 31-character parameter prefix, 22 characters of unpadded base64 salt
  // (16 bytes), one '$' and 43 characters of unpadded base64 hash (32 bytes). That places the '$'
  // at index 53 and starts the hash at 54.
  ASSERT_EQ(first.size(), 97u);
  ASSERT_EQ(second.size(), 97u);
  EXPECT_EQ(first.substr(0, 31), "$argon2id$v=19$m=65536,t=3,p=2$");
  EXPECT_EQ(first.substr(0, 31), second.substr(0, 31));
  EXPECT_EQ(first[53], '$');

  // The server hands back the salt of the stored string; the proof is its hash.
  std::string saltNoPad = first.substr(31, 22);
  std::string hashNoPad = first.substr(54);
  std::string askedFor;
  // proveLoginKDF calls the fetch function with the email, decodes the salt it returns, and gives
  // back the padded base64 hash.
  std::string proof = proveLoginKDF(
      [&](const std::string& email) {
        askedFor = email;
        // The fetch must return padded standard base64, so the 22-character salt is decoded and
        // re-encoded as 24 characters.
        return base64Std(decodeBase64StdNoPad(saltNoPad));
      },
      "a@example.com", "hunter2");
  EXPECT_EQ(askedFor, "a@example.com");
  EXPECT_EQ(proof.size(), 44u);
  // The proof is the stored hash with its '=' padding restored, which makes it 44 characters.
  EXPECT_EQ(proof, hashNoPad + "=");
}

TEST(PasswordKeys, LoginProofErrors) {
  // Builds a fetch function that ignores the email and always returns `text`.
  auto salt = [](std::string text) { return [text](const std::string&) { return text; }; };
  EXPECT_EQ(errorText([&] { proveLoginKDF(salt(base64Std(Bytes(12))), "e", "pw"); }),
            "login kdf salt must be 16 bytes, got 12");
  // An rfind at position 0 that returns 0 checks only the prefix. The rest of the message comes
  // from the base64 decoder.
  EXPECT_EQ(errorText([&] { proveLoginKDF(salt("not base64!"), "e", "pw"); }).rfind("decode login kdf salt: illegal base64", 0),
            0u);
  // An error thrown by the fetch function is rethrown with "fetch login kdf: " in front.
  EXPECT_EQ(errorText([&] {
              proveLoginKDF([](const std::string&) -> std::string { throw Error("404 NOT_FOUND"); }, "e", "pw");
            }),
            "fetch login kdf: 404 NOT_FOUND");
}

TEST(PasswordKeys, BindingIsStableAndUnpadded) {
  // The same input must give the same binding on every call.
  std::string a = passwordChangeBind("");
  EXPECT_EQ(a, passwordChangeBind(""));
  // 32 bytes in base64 take 44 characters with one '=', so 43 means the padding is dropped.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(decodeBase64StdNoPad(a).size(), 32u);
}

TEST(PasswordKeys, WrapUnderPasswordUsesFreshSaltsAndOpens) {
  Bytes master = randomBytes(32);
  PasswordWrap a = wrapMasterKeyUnderPassword("pw", master);
  PasswordWrap b = wrapMasterKeyUnderPassword("pw", master);
  EXPECT_EQ(a.masterKeySalt.size(), 16u);
  // 60 bytes is a 12-byte IV, the 32-byte ciphertext of the master key and a 16-byte tag.
  EXPECT_EQ(a.wrappedMasterKey.size(), 60u);
  EXPECT_NE(a.masterKeySalt, b.masterKeySalt);
  EXPECT_NE(a.wrappedMasterKey, b.wrappedMasterKey);
  EXPECT_NE(a.authVerifier, b.authVerifier);

  // Re-deriving from b's salt must open b's wrapped key and reproduce its verifier, which is
  // SHA-256 of the auth key.
  PasswordKeys keys = deriveKeys("pw", b.masterKeySalt);
  EXPECT_EQ(aeadDecrypt(b.wrappedMasterKey, keys.masterKeyWrapKey), master);
  EXPECT_EQ(b.authVerifier, sha256(keys.authKey));
  // a was wrapped under a different salt, so b's wrap key must fail authentication.
  EXPECT_THROW(aeadDecrypt(a.wrappedMasterKey, keys.masterKeyWrapKey), AuthenticationError);
}

}  // namespace
}  // namespace murkle::crypto
