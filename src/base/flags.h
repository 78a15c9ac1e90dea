#pragma once
// Command-line flag sets shared by every command.
//
//   FlagSet fs("folders add", ErrorMode::ExitOnError, io.err);
//   auto& local = fs.stringFlag("local", "", "absolute local directory to sync");
//   auto& primary = fs.boolFlag("primary", false, "make this the primary folder");
//   fs.parse(args);             // throws on a bad flag or a help request (see ErrorMode)
//   fs.args();                  // positional arguments left after the flags
//
// Syntax: -name or --name; -name=value or -name value; booleans only as -name or
// -name=true|false. Parsing stops at the first argument that is not a flag ("-" alone
// is not a flag) or after "--". The returned references live as long as the set.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace murkle {

enum class ErrorMode {
  // A bad flag or a help request is written to the output and thrown as an Error
  // (a help request carries Sentinel::HelpRequested, text "flag: help requested").
  ContinueOnError,
  // A bad flag is written to the output and ends the command with ExitRequest{2};
  // a help request with ExitRequest{0}.
  ExitOnError,
};

class FlagValue;

class FlagSet {
 public:
  FlagSet(std::string name, ErrorMode mode, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string& stringFlag(std::string_view name, std::string_view def, std::string_view usage);
  int64_t& intFlag(std::string_view name, int64_t def, std::string_view usage);
  bool& boolFlag(std::string_view name, bool def, std::string_view usage);
  std::chrono::nanoseconds& durationFlag(std::string_view name, std::chrono::nanoseconds def,
                                         std::string_view usage);
  // Each occurrence appends one value, in the order given.
  std::vector<std::string>& stringListFlag(std::string_view name, std::string_view usage);

  // Parses the arguments that follow the command word. See ErrorMode for failures.
  void parse(const std::vector<std::string>& arguments);

  const std::string& name() const { return name_; }
  // Positional arguments left after parsing.
  const std::vector<std::string>& args() const { return args_; }
  size_t nArg() const { return args_.size(); }
  // The i-th positional argument, or "" when there is none.
  std::string arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // True when the flag appeared on the command line.
  bool isSet(std::string_view name) const;

  // "Usage of NAME:" and every flag in name order, each with its type, help text and
  // non-empty default.
  void printUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    std::shared_ptr<FlagValue> value;
    bool set = false;
  };

  void add(std::string_view name, std::string_view usage, std::shared_ptr<FlagValue> value);
  // Returns false when parsing is done; throws on failure.
  bool parseOne();
  [[noreturn]] void fail(const std::string& message);
  [[noreturn]] void helpRequested();

  std::string name_;
  ErrorMode mode_;
  std::ostream& out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

// Text forms shared with other parsers: Go-style booleans (1 t T TRUE true True and
// the false counterparts) and integers (decimal, 0x, 0o, 0b or leading-0 octal, with
// underscores between digits). Both throw Error("parse error") or, for integers out
// of range, Error("value out of range").
bool parseBoolText(std::string_view text);
int64_t parseIntText(std::string_view text);

}  // namespace murkle
