/*
 * Checks scanJson, a fast JSON scanner that feeds SAX events to an nlohmann json_sax handler. It
 * returns Done only when it handled the whole text itself; otherwise it stops and leaves the text
 * to the full decoder. Each case runs both scanJson and nlohmann's sax_parse into a Recorder, so
 * the two event logs can be compared line by line.
 */
#include "config/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murkle::config {
namespace {

// Writes every event as one line, so two decoders can be compared event by event.
class Recorder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> log;

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("uint " + std::to_string(v)); }
  // Floats are logged through to_string and their raw text is ignored; only the full decoder is
  // expected to report them.
  bool number_float(number_float_t v, const string_t&) override { return add("float " + std::to_string(v)); }
  bool string(string_t& v) override { return add("str " + v); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& k) override { return add("key " + k); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return add("error");
  }

 private:
  // Returning true tells the parser to keep going, so every event is recorded, even after an
  // error.
  bool add(std::string e) {
    log.push_back(std::move(e));
    return true;
  }
};

TEST(JsonScanTest, AgreesWithFullDecoderOrStepsAside) {
  struct Case {
    std::string text;
    bool scanned;  // whether the fast scanner handles it alone
  };
  // Handled alone: integers within the 64-bit signed and unsigned range, all string escapes
  // including surrogate pairs, raw UTF-8 and top-level scalars. Handed back: floats, exponents,
  // integers out of range, leading zeros, invalid bytes, control characters, unpaired surrogates,
  // syntax errors and empty text.
  const Case cases[] = {
      {R"({"a": [1, -2, 0, true, false, null, "x"], "b": {}, "c": []})", true},
      {" \n\t{\"k\":{\"n\":{\"m\":[[]]}}}\r\n", true},
      {R"({"esc": "q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000"})", true},
      {"{\"raw\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", true},
      {R"({"max": 18446744073709551615, "min": -9223372036854775808})", true},
      {R"("just a string")", true},
      {"null", true},
      {R"({"f": 1.5})", false},
      {R"({"e": 1e3})", false},
      {R"({"big": 18446744073709551616})", false},
      {R"({"low": -9223372036854775809})", false},
      {R"({"lead": 01})", false},
      {"{\"bad\": \"\xFF\"}", false},
      {"{\"ctl\": \"a\x01\"}", false},
      {R"({"lone": "\udc00"})", false},
      {R"({"half": "\ud83d x"})", false},
      {R"({"trailing": 1,})", false},
      {R"({"a": 1} x)", false},
      {R"({"a" 1})", false},
      {R"([1, 2)", false},
      {R"({"a": tru})", false},
      {R"({"a": "\x"})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder fast, full;
    ScanResult r = scanJson(c.text, fast);
    bool fullOk = nlohmann::json::sax_parse(c.text, &full);
    EXPECT_EQ(r == ScanResult::Done, c.scanned);
    if (r == ScanResult::Done) {
      EXPECT_TRUE(fullOk);
      EXPECT_EQ(fast.log, full.log);
    } else {
      // Whatever the scanner saw before stepping aside is what the full decoder saw.
      ASSERT_LE(fast.log.size(), full.log.size());
      // The scanner's events must be a prefix of the full decoder's, so stepping aside never
      // leaves the handler with an event the decoder would not send.
      EXPECT_TRUE(std::equal(fast.log.begin(), fast.log.end(), full.log.begin()));
    }
  }
}

TEST(JsonScanTest, DeepNestingNeedsNoStack) {
  // There are 200000 nested arrays, giving 400000 events, one open and one close each; the scanner
  // must finish this nesting depth in one pass and return Done.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Recorder rec;
  EXPECT_EQ(scanJson(deep, rec), ScanResult::Done);
  EXPECT_EQ(rec.log.size(), 400000u);
}

}  // namespace
}  // namespace murkle::config
