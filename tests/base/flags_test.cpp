/*
 * Tests FlagSet, a Go-style command-line flag parser. Flags are registered by type and return
 * references to storage that parse() fills in. The tests cover accepted spellings and number
 * forms, where positional arguments start, the exact error message and usage summary in both error
 * modes, help requests, the summary layout, and tracking which flags were set. The Fixture
 * registers one flag of each kind, and kDemoSummary is the summary for it.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"

namespace murkle {
namespace {

using namespace std::chrono_literals;

// One set with a flag of every kind, as the commands build them.
struct Fixture {
  // out is declared before fs, so it is built before fs takes a reference to it; the flag
  // references below are bound in declaration order after fs exists.
  explicit Fixture(ErrorMode mode = ErrorMode::ContinueOnError) : fs("demo", mode, out) {}
  std::ostringstream out;
  FlagSet fs;
  std::string& name = fs.stringFlag("name", "", "a name");
  int64_t& n = fs.intFlag("n", 0, "a number");
  bool& verbose = fs.boolFlag("v", false, "verbose");
  std::chrono::nanoseconds& timeout = fs.durationFlag("timeout", 5min, "how long to wait");
  std::vector<std::string>& folders = fs.stringListFlag("folder", "a folder (repeatable)");
};

// Flags are listed by name. A one-letter flag with no type word keeps its usage on the same line
// after a tab, while the others put it on the next line after four spaces and a tab. A default is
// shown only when it is not zero, as 5m0s here.
constexpr const char* kDemoSummary =
    "Usage of demo:\n"
    "  -folder value\n"
    "    \ta folder (repeatable)\n"
    "  -n int\n"
    "    \ta number\n"
    "  -name string\n"
    "    \ta name\n"
    "  -timeout duration\n"
    "    \thow long to wait (default 5m0s)\n"
    "  -v\tverbose\n";

// rest is what remains after flag parsing stops, as returned by args().
struct ParseCase {
  std::vector<std::string> args;
  std::string name;
  int64_t n;
  bool verbose;
  std::chrono::nanoseconds timeout;
  std::vector<std::string> folders;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesEveryConvention) {
  // A flag may start with one or two dashes, and its value follows "=" or is the next argument,
  // even one that looks like a flag. Integers accept 0x, 0o, 0b, a leading 0 for octal, and "_"
  // separators, so "017" is 15 and "1_000" is 1000. A bool takes its value only after "=", so
  // "false" after -v is positional. Parsing stops at the first non-flag or at "-"; a "--" is used
  // up only when it ends the flags, so "x -- y" keeps its "--".
  const std::vector<ParseCase> cases = {
      {{}, "", 0, false, 5min, {}, {}},
      {{"-name=a", "--n=3"}, "a", 3, false, 5min, {}, {}},
      {{"--name", "b", "-n", "-4"}, "b", -4, false, 5min, {}, {}},
      {{"-name="}, "", 0, false, 5min, {}, {}},
      {{"-name", "-v"}, "-v", 0, false, 5min, {}, {}},  // a value may look like a flag
      {{"-name=x=y"}, "x=y", 0, false, 5min, {}, {}},
      {{"-n=0x1f"}, "", 31, false, 5min, {}, {}},
      {{"-n=0o17"}, "", 15, false, 5min, {}, {}},
      {{"-n=017"}, "", 15, false, 5min, {}, {}},
      {{"-n=0b101"}, "", 5, false, 5min, {}, {}},
      {{"-n=1_000"}, "", 1000, false, 5min, {}, {}},
      {{"-n=-9223372036854775808"}, "", INT64_MIN, false, 5min, {}, {}},
      {{"-v"}, "", 0, true, 5min, {}, {}},
      {{"--v=true"}, "", 0, true, 5min, {}, {}},
      {{"-v=1"}, "", 0, true, 5min, {}, {}},
      {{"-v=T"}, "", 0, true, 5min, {}, {}},
      {{"-v=TRUE"}, "", 0, true, 5min, {}, {}},
      {{"-v=True"}, "", 0, true, 5min, {}, {}},
      {{"-v", "-v=F"}, "", 0, false, 5min, {}, {}},
      {{"-v=False"}, "", 0, false, 5min, {}, {}},
      {{"-v", "false"}, "", 0, true, 5min, {}, {"false"}},  // never a separate value
      {{"-timeout", "90s"}, "", 0, false, 90s, {}, {}},
      {{"--timeout=1h30m"}, "", 0, false, 90min, {}, {}},
      {{"-folder", "a=A", "--folder=b=B", "-folder=a=A"}, "", 0, false, 5min, {"a=A", "b=B", "a=A"}, {}},
      {{"pos", "-v"}, "", 0, false, 5min, {}, {"pos", "-v"}},
      {{"-v", "--", "-n", "1"}, "", 0, true, 5min, {}, {"-n", "1"}},
      {{"-", "-v"}, "", 0, false, 5min, {}, {"-", "-v"}},
      {{"-v", "x", "--", "y"}, "", 0, true, 5min, {}, {"x", "--", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    f.fs.parse(c.args);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.timeout, c.timeout);
    EXPECT_EQ(f.folders, c.folders);
    // arg(0) gives "" when there are no positional arguments.
    EXPECT_EQ(f.fs.args(), c.rest);
    EXPECT_EQ(f.fs.nArg(), c.rest.size());
    EXPECT_EQ(f.fs.arg(0), c.rest.empty() ? "" : c.rest[0]);
    // A successful parse prints nothing.
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSet, BadFlagsReportTheMessageAndSummaryInBothModes) {
  // "08" is not valid octal, "1__0" has a doubled separator, and one past int64 max is out of
  // range, not a parse error. Three dashes, or an empty name before "=", is bad syntax. The
  // newline in "soon\n" is shown escaped in the message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-timeout=soon\n"}, "invalid value \"soon\\n\" for flag -timeout: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    {
      Fixture f(ErrorMode::ContinueOnError);
      try {
        f.fs.parse(args);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), message);
        EXPECT_FALSE(e.is(Sentinel::HelpRequested));
      }
      // Both modes print the message, then a newline, then the full summary.
      EXPECT_EQ(f.out.str(), message + "\n" + kDemoSummary);
    }
    {
      Fixture f(ErrorMode::ExitOnError);
      try {
        f.fs.parse(args);
        ADD_FAILURE() << "no exit";
      } catch (const ExitRequest& exit) {
        // In exit mode the error becomes an ExitRequest with status 2 instead of an Error.
        EXPECT_EQ(exit.status, 2);
      }
      EXPECT_EQ(f.out.str(), message + "\n" + kDemoSummary);
    }
  }
}

TEST(FlagSet, HelpRequestPrintsOnlyTheSummary) {
  // Two dashes and one dash are treated the same for both help spellings.
  for (const char* word : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    {
      Fixture f(ErrorMode::ContinueOnError);
      try {
        // Parsing stops at the help word, so the undefined "-x" after it is never reported.
        f.fs.parse({"-v", word, "-x"});
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), "flag: help requested");
        EXPECT_TRUE(e.is(Sentinel::HelpRequested));
      }
      EXPECT_EQ(f.out.str(), kDemoSummary);
    }
    {
      Fixture f(ErrorMode::ExitOnError);
      try {
        f.fs.parse({word});
        ADD_FAILURE() << "no exit";
      } catch (const ExitRequest& exit) {
        // A help request exits with status 0, not the status 2 used for bad flags.
        EXPECT_EQ(exit.status, 0);
      }
      EXPECT_EQ(f.out.str(), kDemoSummary);
    }
  }
}

TEST(FlagSet, AHelpFlagOfTheSetIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet fs("x", ErrorMode::ExitOnError, out);
  auto& h = fs.boolFlag("h", false, "hosts");
  // Once a flag named "h" is defined, "-h" sets it like any bool flag and no longer asks for help.
  fs.parse({"-h", "rest"});
  EXPECT_TRUE(h);
  EXPECT_EQ(fs.args(), std::vector<std::string>{"rest"});
  // "-help" is not defined here, so it still asks for help.
  EXPECT_THROW(fs.parse({"-help"}), ExitRequest);
}

TEST(FlagSet, SummaryListsFlagsInNameOrderWithTypesAndNonZeroDefaults) {
  std::ostringstream out;
  FlagSet fs("folders add", ErrorMode::ExitOnError, out);
  // The flags are registered out of order so the test shows the summary sorts them by name.
  fs.stringFlag("server", "", "API base URL");
  fs.stringFlag("mode", "co\"ord", "enrollment mode");
  fs.boolFlag("force", false, "overwrite existing config + keys");
  fs.boolFlag("json", true, "print JSON");
  fs.intFlag("limit", 100, "max blobs to delete this pass");
  fs.intFlag("zero", 0, "an int at zero");
  fs.durationFlag("timeout", 5min, "how long to wait for approval");
  fs.durationFlag("idle", 0s, "no default shown");
  fs.stringListFlag("folder", "sync a folder as local=prefix (repeatable)");
  // A backquoted word in the usage becomes the type word and loses its backquotes; each line of a
  // multi-line usage gets its own four-space-and-tab indent.
  fs.stringFlag("bin", "", "a `path` to the binary\nsecond line");
  fs.boolFlag("q", false, "quiet");
  fs.printUsage();
  // A true bool default is shown but a false one is not, a string default is quoted with its inner
  // quote escaped, and zero int and duration defaults are hidden.
  EXPECT_EQ(out.str(),
            "Usage of folders add:\n"
            "  -bin path\n"
            "    \ta path to the binary\n"
            "    \tsecond line\n"
            "  -folder value\n"
            "    \tsync a folder as local=prefix (repeatable)\n"
            "  -force\n"
            "    \toverwrite existing config + keys\n"
            "  -idle duration\n"
            "    \tno default shown\n"
            "  -json\n"
            "    \tprint JSON (default true)\n"
            "  -limit int\n"
            "    \tmax blobs to delete this pass (default 100)\n"
            "  -mode string\n"
            "    \tenrollment mode (default \"co\\\"ord\")\n"
            "  -q\tquiet\n"
            "  -server string\n"
            "    \tAPI base URL\n"
            "  -timeout duration\n"
            "    \thow long to wait for approval (default 5m0s)\n"
            "  -zero int\n"
            "    \tan int at zero\n");
}

TEST(FlagSet, RemembersWhichFlagsWereGivenAndRejectsRedefinition) {
  Fixture f;
  // A flag counts as set when it is given, even with an empty or false value.
  f.fs.parse({"-name", "", "-v=false"});
  EXPECT_TRUE(f.fs.isSet("name"));
  EXPECT_TRUE(f.fs.isSet("v"));
  EXPECT_FALSE(f.fs.isSet("n"));
  EXPECT_FALSE(f.fs.isSet("nope"));
  // A name can be registered only once, even with a different type.
  EXPECT_THROW(f.fs.boolFlag("name", false, "again"), Error);
}

}  // namespace
}  // namespace murkle
