/*
 * Tests recovery codes from generation through use. Codes are generated, formatted into
 * six-character groups and normalised, so that any typed form gives the same hash and wrap key.
 * That wrap key then seals and opens a 32-byte master key. The tests also check the exact error
 * messages for a wrong code and for wrong key lengths.
 */
#include "crypto/recovery.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "crypto/envelope.h"

namespace murkle::crypto {
namespace {

// Returns the what() text of any std::exception thrown by fn, or "(no error)" if fn returns
// normally.
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(RecoveryCodes, GeneratedCodesHaveTheIssuedShape) {
  std::vector<std::string> codes = generateRecoveryCodes(10);
  ASSERT_EQ(codes.size(), 10u);
  const std::regex shape("[A-Z2-7]{6}-[A-Z2-7]{6}-[A-Z2-7]{6}-[A-Z2-7]{6}");
  for (const auto& c : codes) EXPECT_TRUE(std::regex_match(c, shape)) << c;
  // Putting the codes in a set drops duplicates, so a size of 10 means every code is different.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
}

TEST(RecoveryCodes, FormattingAndNormalising) {
  // Formatting upper-cases and puts a '-' after each group of six, leaving a short last group as
  // it is (10 characters become 6 + 4).
  EXPECT_EQ(formatRecoveryCode("abcdefghij"), "ABCDEF-GHIJ");
  EXPECT_EQ(formatRecoveryCode("ABCDEFGHIJKLMNOPQRSTUVWX"), "ABCDEF-GHIJKL-MNOPQR-STUVWX");
  EXPECT_EQ(formatRecoveryCode(""), "");

  const std::string issued = "ABCDEF-GHIJKL-MNOPQR-STUVW2";
  const std::string variants[] = {
      issued,
      "abcdef-ghijkl-mnopqr-stuvw2",
      "ABCDEFGHIJKLMNOPQRSTUVW2",
      "ABCDEF GHIJKL MNOPQR STUVW2",
      "  abcdef_ghijkl.mnopqr/stuvw2\n",
      "ABCDEF-GH\xc4\xb1JKL-MNOPQR-STUVW2",  // dotless i upper-cases to I
      "ABCDEF-GHIJKL-MNOPQR-\xc3\xa9STUVW2",  // é upper-cases to É, which is dropped
  };
  Bytes hash = recoveryCodeHash(issued);
  Bytes key = recoveryCodeWrapKey(issued);
  for (const auto& v : variants) {
    // Every variant must normalise to the same 24 characters, and therefore give the same hash and
    // the same wrap key.
    EXPECT_EQ(normalizeRecoveryCode(v), "ABCDEFGHIJKLMNOPQRSTUVW2") << v;
    EXPECT_EQ(recoveryCodeHash(v), hash) << v;
    EXPECT_EQ(recoveryCodeWrapKey(v), key) << v;
  }
  // The hash is plain SHA-256 of the normalised ASCII text.
  EXPECT_EQ(hash, sha256(asBytes("ABCDEFGHIJKLMNOPQRSTUVW2")));
  // Nothing left after normalising is still a (useless) code, not a crash.
  EXPECT_EQ(recoveryCodeWrapKey("---").size(), 32u);
  // Bytes that are not valid UTF-8 normalise to an empty string instead of throwing.
  EXPECT_EQ(normalizeRecoveryCode("\xff\xfe"), "");
}

TEST(RecoveryCodes, WrapAndUnwrap) {
  std::string code = generateRecoveryCodes(1).front();
  Bytes master = randomBytes(32);
  Bytes wrapped = wrapUnderCode(code, master);
  EXPECT_EQ(wrapped.size(), 60u);

  std::string typed = normalizeRecoveryCode(code);
  // Lower-casing the normalised code checks that unwrapping normalises its input again.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(unwrapUnderCode(typed, wrapped), master);

  std::string wrong = code;
  // Replacing the first character with a different one guarantees a different code.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_NE(recoveryCodeHash(wrong), recoveryCodeHash(code));
  EXPECT_EQ(errorText([&] { unwrapUnderCode(wrong, wrapped); }),
            "unwrap with recovery code (wrong code?): " + AuthenticationError().text());

  EXPECT_EQ(errorText([&] { wrapUnderCode(code, Bytes(16)); }), "master key must be 32 bytes, got 16");
  // This is encrypted under the code's real wrap key, so decryption succeeds and only the length
  // check can fail.
  Bytes shortKey = aeadEncrypt(Bytes(16), recoveryCodeWrapKey(code));
  EXPECT_EQ(errorText([&] { unwrapUnderCode(code, shortKey); }),
            "recovered master key has wrong length: got 16 want 32");
}

}  // namespace
}  // namespace murkle::crypto
