/*
 * Checks the console input helpers against in-memory streams. readPasswordLine, prompt and
 * promptPassword read lines from an Io bundle and write any prompt to its output stream, and the
 * text helpers trim, lower-case and strip slashes. The tests pin down how each reader treats
 * spaces, line ends and end of input, and that several prompts share one reader in order.
 */
#include "account/console_input.h"

#include <gtest/gtest.h>

#include <sstream>

#include "account/text.h"
#include "base/error.h"

namespace murkle::account {
namespace {

// The streams are declared before io, so they are constructed before Io is built from references
// to them.
struct Streams {
  std::istringstream in;
  std::ostringstream out, err;
  Io io{in, out, err};
  explicit Streams(std::string input) : in(std::move(input)) {}
};

// Only the first line is consumed and every carriage return before the feed is dropped. Inner and
// outer spaces are kept, so "  pass word  \r\n" gives "  pass word  ".
TEST(ReadPasswordLine, KeepsInnerSpacesAndDropsLineEnd) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"secret\n", "secret"},
      {"  pass word  \r\n", "  pass word  "},
      {"last line without feed", "last line without feed"},
      {"first\nsecond\n", "first"},
      {"with\r\r\n", "with"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    Streams s(c.input);
    EXPECT_EQ(readPasswordLine(s.io), c.want) << c.input;
    EXPECT_EQ(s.out.str(), "") << "no prompt is written";
  }
}

// Unlike prompt, an empty stream is an error here rather than an empty answer.
TEST(ReadPasswordLine, EmptyInputFails) {
  Streams s("");
  try {
    readPasswordLine(s.io);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "read password from stdin: EOF");
  }
}

TEST(Prompt, WritesLabelTrimsAndFallsBackToDefault) {
  {
    Streams s("  https://example.test//  \n");
    EXPECT_EQ(prompt(s.io, "Server URL", "http://localhost:8080"), "https://example.test//");
    EXPECT_EQ(s.out.str(), "Server URL [http://localhost:8080]: ");
  }
  {
    Streams s("\n");
    EXPECT_EQ(prompt(s.io, "Device name", "laptop"), "laptop");
  }
  {
    Streams s("");  // end of input counts as an empty answer
    EXPECT_EQ(prompt(s.io, "Email"), "");
    EXPECT_EQ(s.out.str(), "Email: ");
  }
}

// promptPassword trims its answer, so "  hunter2  " becomes "hunter2", whereas readPasswordLine
// keeps such spaces.
TEST(Prompt, AnswersComeFromOneReaderInOrder) {
  Streams s("a@example.test\nlaptop\n  hunter2  \n");
  EXPECT_EQ(prompt(s.io, "Email"), "a@example.test");
  EXPECT_EQ(prompt(s.io, "Device name", "host"), "laptop");
  EXPECT_EQ(promptPassword(s.io, "Account password"), "hunter2");
  EXPECT_EQ(s.out.str(), "Email: Device name [host]: Account password: ");
}

TEST(PromptPassword, NonConsoleEndOfInputIsEmpty) {
  Streams s("");
  EXPECT_EQ(promptPassword(s.io, "New password"), "");
}

TEST(Text, TrimLowerAndSlashes) {
  // Unicode spaces such as U+00A0 and U+3000 are trimmed, and a byte that is not valid UTF-8, like
  // \xff, is kept.
  EXPECT_EQ(trimSpace("\t\u00a0 Ab c \u3000\n"), "Ab c");
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(toLower("Ann.\u00c9LISE@Example.TEST"), "ann.\u00e9lise@example.test");
  EXPECT_EQ(trimTrailingSlashes("http://h:1///"), "http://h:1");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
}

}  // namespace
}  // namespace murkle::account
