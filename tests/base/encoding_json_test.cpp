/*
 * Tests the byte-to-text codecs and the JSON helpers. The encodings are checked against the
 * standard RFC 4648 vectors in both directions, including strict rejection of bad input. The JSON
 * tests cover indented output, replacement of invalid UTF-8, field readers that treat null or
 * missing fields as empty, and the decoder's error text.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace murkle {
namespace {

TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* b64;
    const char* b32;
    const char* hex;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY", "66"},
      {"fo", "Zm8=", "MZXQ", "666f"},
      {"foo", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  // Each vector goes through every codec both ways, so encoding and decoding must agree on the
  // same text.
  for (const auto& c : cases) {
    auto in = asBytes(c.in);
    EXPECT_EQ(base64Std(in), c.b64);
    EXPECT_EQ(toString(decodeBase64Std(c.b64)), c.in);
    EXPECT_EQ(base32NoPad(in), c.b32);
    EXPECT_EQ(toString(decodeBase32NoPad(c.b32)), c.in);
    EXPECT_EQ(hexLower(in), c.hex);
    EXPECT_EQ(toString(decodeHex(c.hex)), c.in);
    // The unpadded expectation is made by stripping "=" from the padded one: "Zg==" becomes "Zg".
    std::string noPad = c.b64;
    while (!noPad.empty() && noPad.back() == '=') noPad.pop_back();
    EXPECT_EQ(base64StdNoPad(in), noPad);
    EXPECT_EQ(toString(decodeBase64StdNoPad(noPad)), c.in);
  }
}

TEST(Encoding, UrlAlphabetAndStrictDecoding) {
  Bytes b = {0xfb, 0xff, 0xbf};
  // The bytes are chosen so the URL alphabet's "-" and "_" appear where the standard alphabet has
  // "+" and "/".
  EXPECT_EQ(base64URLNoPad(b), "-_-_");
  EXPECT_EQ(base64Std(b), "+/+/");
  EXPECT_EQ(decodeBase64URLNoPad("-_-_"), b);
  // Standard decoding is strict: padding must be present and complete, "Zh==" carries non-zero
  // bits in its discarded last position, "!" is outside the alphabet, and URL-alphabet characters
  // are rejected.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!", "-_-_"}) {
    EXPECT_THROW(decodeBase64Std(bad), Error) << bad;
  }
  // An odd number of hex digits, or digits outside 0-9a-f, fails.
  EXPECT_THROW(decodeHex("abc"), Error);
  EXPECT_THROW(decodeHex("zz"), Error);
  // A single base32 character cannot make a whole byte, and lower-case base32 is not accepted.
  EXPECT_THROW(decodeBase32NoPad("M"), Error);
  EXPECT_THROW(decodeBase32NoPad("mzxw6"), Error);
  // isLowerHex takes the expected length and treats upper-case digits as not matching.
  EXPECT_TRUE(isLowerHex("00ff", 4));
  EXPECT_FALSE(isLowerHex("00FF", 4));
}

TEST(Json, IndentedWithoutTrailingNewlineAndInvalidUtf8Replaced) {
  Json j;
  j["b"] = 1;
  j["a"] = std::string("x\xff");
  // Keys keep their insertion order, "b" before "a"; indentation is two spaces, there is no
  // trailing newline, and the invalid byte 0xff becomes U+FFFD.
  EXPECT_EQ(dumpIndented(j), "{\n  \"b\": 1,\n  \"a\": \"x\xef\xbf\xbd\"\n}");
}

TEST(Json, TolerantFieldReaders) {
  Json j = parseJson(R"({"s":"v","n":null,"i":7,"b":true,"u":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                         "t":"2024-05-01T10:00:00Z","extra":[1]})");
  // null and missing fields read as "" and a missing UUID reads as nil, but a value of the wrong
  // type, or an empty UUID string, throws.
  EXPECT_EQ(json::getString(j, "s"), "v");
  EXPECT_EQ(json::getString(j, "n"), "");
  EXPECT_EQ(json::getString(j, "missing"), "");
  EXPECT_EQ(json::getInt(j, "i"), 7);
  EXPECT_TRUE(json::getBool(j, "b"));
  // Upper-case UUID text is read and given back in lower case.
  EXPECT_EQ(json::getUuid(j, "u").str(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_TRUE(json::getUuid(j, "missing").isNil());
  EXPECT_FALSE(json::getOptTime(j, "n").has_value());
  EXPECT_EQ(json::getTime(j, "t").rfc3339Nano(), "2024-05-01T10:00:00Z");
  EXPECT_THROW(json::getString(j, "i"), Error);
  EXPECT_THROW(json::getUuid(parseJson(R"({"u":""})"), "u"), Error);
}

TEST(Json, DecoderErrors) {
  try {
    parseJson("  ");
    FAIL();
  } catch (const Error& e) {
    // Whitespace-only input gives the same message as empty input.
    EXPECT_STREQ(e.what(), "unexpected end of JSON input");
  }
  EXPECT_THROW(parseJson("{"), Error);
  EXPECT_THROW(parseJsonObject("[1]"), Error);
  // A JSON null is read as an empty object, while an array is rejected.
  EXPECT_TRUE(parseJsonObject("null").is_object());
}

}  // namespace
}  // namespace murkle
