/*
 * A command-line flag parser in the style of Go's flag package, plus the boolean and integer text
 * parsers it shares with other code. Each typed registration creates a FlagValue subclass, records
 * its current text as the default, stores it by name, and returns a reference into the value that
 * parse later writes. parse copies the arguments and calls parseOne until it returns false; what
 * remains in args_ is the positional arguments. Errors go through fail or helpRequested, which
 * print usage and then, depending on the ErrorMode, throw ExitRequest or Error.
 */
#include "base/flags.h"

#include <limits>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"

namespace murkle {

// One flag's value: how it is set from text and how the summary shows it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Throws Error; its text ends the message ("invalid value ... : parse error").
  virtual void set(std::string_view text) = 0;
  // add records this text as the default shown in the usage, so later changes to the value do not
  // alter it.
  virtual std::string str() const = 0;
  // Booleans take no separate value argument and show no type word.
  virtual bool isBool() const { return false; }
  virtual std::string typeName() const = 0;
  // The text of this type's zero value: a default equal to it is not shown.
  virtual std::string zeroText() const = 0;
  // Only strings return true, so their defaults are printed through goQuote.
  virtual bool quoteDefault() const { return false; }
};

namespace {

Error parseError() { return Error("parse error"); }

// An empty default equals the zero text and is left out of the usage.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string_view def) : v(def) {}
  void set(std::string_view text) override { v = std::string(text); }
  std::string str() const override { return v; }
  std::string typeName() const override { return "string"; }
  std::string zeroText() const override { return ""; }
  bool quoteDefault() const override { return true; }
  std::string v;
};

class IntValue final : public FlagValue {
 public:
  explicit IntValue(int64_t def) : v(def) {}
  // This uses the shared integer parser, so "0x10" sets 16 and "1_000" sets 1000.
  void set(std::string_view text) override { v = parseIntText(text); }
  std::string str() const override { return std::to_string(v); }
  std::string typeName() const override { return "int"; }
  std::string zeroText() const override { return "0"; }
  int64_t v;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool def) : v(def) {}
  void set(std::string_view text) override { v = parseBoolText(text); }
  std::string str() const override { return v ? "true" : "false"; }
  bool isBool() const override { return true; }
  // An empty type name keeps the usage line free of a type word.
  std::string typeName() const override { return ""; }
  std::string zeroText() const override { return "false"; }
  bool v;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds def) : v(def) {}
  // Any parseDuration message is replaced, so the user sees "...: parse error" like the other
  // types.
  void set(std::string_view text) override {
    try {
      v = parseDuration(text);
    } catch (const Error&) {
      throw parseError();
    }
  }
  std::string str() const override { return formatDuration(v); }
  std::string typeName() const override { return "duration"; }
  std::string zeroText() const override { return "0s"; }
  std::chrono::nanoseconds v;
};

// Each set appends; str joins with commas. The default is always the empty list, which matches the
// zero text and is never shown.
class StringListValue final : public FlagValue {
 public:
  void set(std::string_view text) override { v.emplace_back(text); }
  std::string str() const override {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  }
  std::string typeName() const override { return "value"; }
  std::string zeroText() const override { return ""; }
  std::vector<std::string> v;
};

// Letters map to 10–35 whatever the base, and 99 exceeds every base, so the d >= base check
// rejects any other character.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only stand between digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s, bool hex, size_t start) {
  char saw = start > 0 ? '0' : '^';
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && digitValue(c) >= 10 && digitValue(c) < 16);
    if (digit) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

bool parseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  throw parseError();
}

// The sign is removed first, then a base prefix. Underscores are checked, and the digits are
// accumulated as unsigned values with an overflow check against the limit for that sign.
int64_t parseIntText(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw parseError();

  int base = 10;
  size_t prefix = 0;
  if (s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16, prefix = 2;
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8, prefix = 2;
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2, prefix = 2;
    } else {
      // A leading 0 with no letter after it means octal: "010" is 8 and "09" fails.
      base = 8, prefix = 1;
    }
  }
  if (!underscoresOk(s, base == 16, prefix == 2 ? 2 : 0)) throw parseError();

  // The negative limit is 2^63, so "-9223372036854775808" fits although its magnitude exceeds the
  // positive maximum.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  // A lone "0" has no digits after its one-character prefix, yet it is valid; "0x" alone stays
  // false and fails.
  bool any = prefix == 1;  // a lone "0" is a number
  bool overflow = false;
  for (size_t i = prefix; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    int d = digitValue(s[i]);
    if (d >= base) throw parseError();
    any = true;
    // After an overflow the scan goes on, so a bad digit later still gives "parse error" rather
    // than "value out of range".
    if (overflow) continue;
    // v * base + d <= limit holds exactly when v <= (limit - d) / base. For base 10, d = 8 and the
    // positive limit, the bound is 922337203685477579, so v = 922337203685477580 overflows.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!any) throw parseError();
  if (overflow) throw Error("value out of range");
  // The negation is done on unsigned values, so v = 2^63 turns into the minimum int64 without
  // signed overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

FlagSet::FlagSet(std::string name, ErrorMode mode, std::ostream& output)
    : name_(std::move(name)), mode_(mode), out_(output) {}

void FlagSet::add(std::string_view name, std::string_view usage, std::shared_ptr<FlagValue> value) {
  // A second registration under the same name throws, with the set's name in the message when it
  // has one.
  if (flags_.count(name) != 0) {
    throw Error(name_.empty() ? fmt::format("flag redefined: {}", name)
                              : fmt::format("{} flag redefined: {}", name_, name));
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.defaultText = value->str();
  f.value = std::move(value);
  flags_.emplace(f.name, std::move(f));
}

std::string& FlagSet::stringFlag(std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_shared<StringValue>(def);
  add(name, usage, v);
  // The map keeps the shared value alive, so this reference is valid as long as the FlagSet
  // exists.
  return v->v;
}

int64_t& FlagSet::intFlag(std::string_view name, int64_t def, std::string_view usage) {
  auto v = std::make_shared<IntValue>(def);
  add(name, usage, v);
  return v->v;
}

bool& FlagSet::boolFlag(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_shared<BoolValue>(def);
  add(name, usage, v);
  return v->v;
}

std::chrono::nanoseconds& FlagSet::durationFlag(std::string_view name, std::chrono::nanoseconds def,
                                                std::string_view usage) {
  auto v = std::make_shared<DurationValue>(def);
  add(name, usage, v);
  return v->v;
}

std::vector<std::string>& FlagSet::stringListFlag(std::string_view name, std::string_view usage) {
  auto v = std::make_shared<StringListValue>();
  add(name, usage, v);
  return v->v;
}

bool FlagSet::isSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

void FlagSet::printUsage() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  // flags_ is a std::map, so flags print in name order.
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help text names the value ("a `path` to use").
    std::string usage = f.usage;
    std::string type = f.value->typeName();
    // Only the first back-quoted pair is used. Its quotes are removed from the help text, so "a
    // `path` to use" prints "-local path" and the help "a path to use".
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // One-letter flags without a type keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Newlines inside the help are re-indented to match the first line.
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // An int default of 0 is hidden, while 5 shows "(default 5)"; a string "x" shows (default
    // "x").
    if (f.defaultText != f.value->zeroText()) {
      line += " (default " + (f.value->quoteDefault() ? goQuote(f.defaultText) : f.defaultText) + ")";
    }
    text += line + "\n";
  }
  out_ << text;
  out_.flush();
}

void FlagSet::parse(const std::vector<std::string>& arguments) {
  args_ = arguments;
  while (parseOne()) {
  }
}

void FlagSet::fail(const std::string& message) {
  // The message comes first, then the full usage, and only then the throw chosen by the mode.
  out_ << message << "\n";
  printUsage();
  if (mode_ == ErrorMode::ExitOnError) throw ExitRequest{2};
  throw Error(message);
}

void FlagSet::helpRequested() {
  printUsage();
  if (mode_ == ErrorMode::ExitOnError) throw ExitRequest{0};
  throw Error("flag: help requested", Sentinel::HelpRequested);
}

bool FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An argument that is not a flag, or a lone "-", ends parsing and stays in args_ as a positional
  // argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    // "--" is consumed, and everything after it stays positional.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Names like "---x" or "-=x" are rejected before anything is consumed.
  if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + s);

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The search starts at 1 because a leading '=' is already rejected. "-name=" gives an explicit
  // empty value.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h ask for usage only when no flag of that name is defined.
    if (name == "help" || name == "h") helpRequested();
    fail("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  // A boolean never takes the next argument, so in "-v false" the "false" stays positional.
  if (f.value->isBool()) {
    try {
      f.value->set(hasValue ? value : "true");
    } catch (const Error& e) {
      fail("invalid boolean value " + goQuote(value) + " for -" + name + ": " + e.text());
    }
  } else {
    // The next argument is taken even if it starts with '-', so "-n -5" sets -5.
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) fail("flag needs an argument: -" + name);
    try {
      f.value->set(value);
    } catch (const Error& e) {
      fail("invalid value " + goQuote(value) + " for flag -" + name + ": " + e.text());
    }
  }
  // The flag is marked as set only after its value parsed without error.
  f.set = true;
  return true;
}

}  // namespace murkle
