// Published test vectors, so the primitives are checked against values we did not
// produce ourselves.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/encoding.h"
#include "crypto/envelope.h"
#include "crypto/password_keys.h"
#include "crypto/primitives.h"
#include "crypto/wrap_key.h"

namespace murkle::crypto {
namespace {

// The case tables below are written as hex text, and this helper turns that text into bytes.
Bytes hex(std::string_view s) { return decodeHex(s); }
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
// Each byte is `from` plus its index, cut to 8 bits. For example, counting(0xf0, 10) gives 0xf0
// through 0xf9, and counting(0xb0, 80) ends exactly at 0xff.
Bytes counting(uint8_t from, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

// Each case gives the input key material, the salt, the info, the output length in bytes and the
// expected output as lower-case hex. The last case passes an empty salt and empty info.
TEST(KnownAnswers, HkdfSha256Rfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    size_t len;
    std::string okm;
  };
  const Case cases[] = {
      {repeat(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeat(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // hkdfSha256 takes its info as a string, so the info bytes are copied into one unchanged,
    // including bytes above 0x7f.
    std::string info(c.info.begin(), c.info.end());
    // The lengths 42 and 82 are not multiples of the 32-byte SHA-256 block output. Comparing the
    // whole hex string therefore also checks that the last block is cut to the requested length.
    EXPECT_EQ(hexLower(hkdfSha256(c.ikm, c.salt, info, c.len)), c.okm);
  }
}

// Each HMAC case is checked three ways: the one-shot hmacSha256, the contentMACHex helper, and a
// ContentMAC fed one byte at a time. All three must give the same hex.
TEST(KnownAnswers, HmacSha256Rfc4231OneShotAndStreaming) {
  struct Case {
    Bytes key;
    std::string data;
    std::string mac;
  };
  const std::string bigKeyData =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  // The last two cases use 131-byte keys, which are longer than the 64-byte SHA-256 block. HMAC
  // then hashes the key first, so that path is covered too.
  const Case cases[] = {
      {repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {toBytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(0x01, 25), std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131), bigKeyData, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexLower(hmacSha256(c.key, asBytes(c.data))), c.mac);
    // contentMACHex takes the data first and the key second, the reverse of hmacSha256.
    EXPECT_EQ(contentMACHex(asBytes(c.data), c.key), c.mac);
    ContentMAC streamed(c.key);
    // Feeding single bytes puts an update boundary at every position. The streamed MAC must still
    // equal the one-shot result.
    for (char ch : c.data) streamed.update(asBytes(std::string_view(&ch, 1)));
    EXPECT_EQ(streamed.finishHex(), c.mac);
  }
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to 15
// (256-bit key, 96-bit IV, no associated data), laid out as envelopes:
// IV | C | T. Test case 16 authenticates associated data, which the envelope never
// carries, so it does not apply.
TEST(KnownAnswers, AesGcmMcGrewViega) {
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
      "7ba637b391aafd255";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
      "abcc9f662898015ad";
  struct Case {
    std::string key, iv, plain, cipher, tag;
  };
  // The first two cases use a 64-hex-digit key (32 bytes) and a 24-hex-digit IV (12 bytes). The
  // first has an empty plaintext, so its envelope holds only the IV and the 16-byte tag, and
  // decryption must yield nothing.
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", p15, c15, "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    // Every part has an even number of hex digits, so the hex can be joined before decoding
    // without shifting any byte.
    Bytes envelope = hex(c.iv + c.cipher + c.tag);
    // aeadDecrypt takes the envelope first and the key second.
    EXPECT_EQ(hexLower(aeadDecrypt(envelope, hex(c.key))), c.plain);

    Bytes streamed;
    // The decryptor hands plaintext to this callback in pieces as it becomes available, and the
    // callback appends each piece to `streamed`.
    EnvelopeDecryptor dec(hex(c.key), [&](ByteView p) { streamed.insert(streamed.end(), p.begin(), p.end()); });
    // One byte per update means the IV, the ciphertext and the trailing tag each arrive spread
    // over many calls.
    for (uint8_t b : envelope) dec.update(ByteView(&b, 1));
    // The streamed plaintext is compared only after finish(), once the whole envelope has been
    // given.
    dec.finish();
    EXPECT_EQ(hexLower(streamed), c.plain);
  }
}

// The three messages are 0, 1 and 2 bytes long, decoded from the `msg` hex.
TEST(KnownAnswers, Ed25519Rfc8032) {
  struct Case {
    std::string seed, pub, msg, sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
       "2aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
       "28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    // The 64-byte private key form is the seed followed by the public key.
    Bytes secret = hex(c.seed + c.pub);
    // Ed25519 signing is deterministic, so the signature must match the expected bytes exactly,
    // not just verify.
    EXPECT_EQ(hexLower(ed25519Sign(secret, hex(c.msg))), c.sig);
    EXPECT_TRUE(ed25519Verify(hex(c.pub), hex(c.msg), hex(c.sig)));
    Bytes tampered = hex(c.sig);
    // An Ed25519 signature is R followed by S, so byte 5 lies in R. Flipping one bit there must
    // make verification fail.
    tampered[5] ^= 1;
    EXPECT_FALSE(ed25519Verify(hex(c.pub), hex(c.msg), tampered));
  }
}

TEST(KnownAnswers, X25519Rfc7748) {
  // libsodium must be initialised before its functions are called directly below. sodium_init
  // returns a negative value only on failure.
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    std::string scalar, u, out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    Bytes out(32);
    // crypto_scalarmult takes the output first, then the scalar, then the u-coordinate. A nonzero
    // return is a libsodium failure.
    ASSERT_EQ(crypto_scalarmult(out.data(), hex(c.scalar).data(), hex(c.u).data()), 0);
    EXPECT_EQ(hexLower(out), c.out);
  }

  // Section 6.1: the Diffie-Hellman exchange, and a sealed box to Alice's key.
  Bytes alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes alicePub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes bobPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes bobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes pub(32), shared(32);
  // Deriving Alice's public key from her private key must reproduce the published value.
  ASSERT_EQ(crypto_scalarmult_base(pub.data(), alicePriv.data()), 0);
  EXPECT_EQ(pub, alicePub);
  // Alice's private key combined with Bob's public key must give the expected shared secret.
  ASSERT_EQ(crypto_scalarmult(shared.data(), alicePriv.data(), bobPub.data()), 0);
  EXPECT_EQ(hexLower(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // The master key is random, so the sealed box can only be checked by a round trip, not against
  // fixed bytes.
  Bytes master = randomBytes(32);
  // sealForWrapKey takes the recipient's public key as standard base64 text, while
  // openWrappedMasterKey takes raw key bytes.
  Bytes sealed = sealForWrapKey(base64Std(alicePub), master);
  // The 80 bytes are the 32-byte master key plus libsodium's 48-byte sealed-box overhead: a
  // 32-byte ephemeral public key and a 16-byte MAC.
  EXPECT_EQ(sealed.size(), 80u);
  EXPECT_EQ(openWrappedMasterKey(alicePub, alicePriv, sealed), master);
  // Bob's key pair was not the recipient, so opening with it must throw Error.
  EXPECT_THROW(openWrappedMasterKey(bobPub, bobPriv, sealed), Error);
}

TEST(KnownAnswers, Base32Rfc4648) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  // Unpadded output has just as many characters as the bits need. For example, "f" is 0x66 =
  // 01100110, which splits into 01100 = 12 ('M') and 110 padded with zero bits to 11000 = 24
  // ('Y').
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base32NoPad(asBytes(plain)), encoded);
    // Decoding must invert encoding exactly, including the empty case.
    EXPECT_EQ(toString(decodeBase32NoPad(encoded)), plain);
  }
}

// The reference implementation's own Argon2id v19 vector
// ($argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc).
TEST(KnownAnswers, Argon2idReferenceVector) {
  // The arguments are the password, the salt, then 2 passes, 65536 KiB of memory, 1 lane and a
  // 32-byte output, matching the t, m and p fields in the comment above.
  EXPECT_EQ(hexLower(argon2id("password", asBytes("somesalt"), 2, 65536, 1, 32)),
            "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

}  // namespace
}  // namespace murkle::crypto
