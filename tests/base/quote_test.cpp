#include "base/quote.h"

#include <gtest/gtest.h>

namespace murkle {
namespace {

TEST(GoQuote, EscapesLikePercentQ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"reset", R"("reset")"},
      {"say \"hi\" \\ ok", R"("say \"hi\" \\ ok")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x80\""},  // é ☺ 😀
      {"!\xC2\xA0!\xE2\x80\x80!\xE3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},  // non-ASCII spaces
      {"\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", R"("\u00ad\u200b\ufeff")"},         // format characters
      {"\xC2\x85", R"("\u0085")"},                                            // C1 control
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},                                // noncharacter
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                                // tag character
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                                   // a real U+FFFD stays
      {"abc\xFF" "def", R"("abc\xffdef")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xC0\x80", R"("\xc0\x80")"},          // overlong
      {"\xE2\x98", R"("\xe2\x98")"},          // truncated
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    // PrintToString shows the raw input bytes when a case fails.
    EXPECT_EQ(goQuote(in), want) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace murkle
