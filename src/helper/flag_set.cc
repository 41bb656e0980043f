/*
 * Turns a command's arguments into typed values written straight into variables the caller owns.
 * Defining a flag stores its default in the target at once and files a setter under the flag's
 * name. Parse then walks the arguments from left to right, finds each name in that map and hands
 * the value's text to the setter, so flags must be defined before it runs. A parse error is
 * printed with the usage text before it is returned, while a request for help prints the usage
 * alone.
 */
#include "helper/flag_set.h"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "core/result.h"

namespace corvane::helper {

namespace {

const Error& ErrParse() {
  static const Error err = Error::New("parse error");
  return err;
}

const Error& ErrRange() {
  static const Error err = Error::New("value out of range");
  return err;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters continue after 9, so 'f' gives 15 and 'z' 35. The 99 for other characters exceeds every
// base, so one comparison with the base rejects them too.
int DigitValue(char c) {
  c = Lower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores may only separate digits, or follow a base prefix: "1_000" and
// "0x_ff" are numbers, "_1", "1__0" and "1_" are not.
bool UnderscoresOk(std::string_view text) {
  // The sign is dropped first so that a base prefix is recognised in "-0x_ff" as well.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' || Lower(text[1]) == 'x')) {
    i = 2;
    last = '0';
    hex = Lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    char c = Lower(text[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      last = '0';
    } else if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  return last != '_';
}

// A signed 64-bit integer in decimal, or with a 0x, 0o, 0b or 0 prefix for
// hexadecimal, octal and binary.
Result<int64_t> ParseInt64(std::string_view text) {
  const std::string_view original = text;
  if (text.empty()) return Fail(ErrParse());
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Fail(ErrParse());
  uint64_t base = 10;
  if (text[0] == '0') {
    // A prefix needs a digit after it, so "0x" is read as octal and fails at the 'x'. A plain "0"
    // leaves no digits and yields 0.
    char prefix = text.size() >= 3 ? Lower(text[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 8;
    text.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  // The negative range reaches one further, to 2^63.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool underscores = false;
  for (char c : text) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    auto digit = static_cast<uint64_t>(DigitValue(c));
    if (digit >= base) return Fail(ErrParse());
    // Tested before multiplying, so the product cannot wrap. For a positive decimal,
    // 922337203685477580 may still take a 7 but not an 8.
    if (magnitude > (limit - digit) / base) return Fail(ErrRange());
    magnitude = magnitude * base + digit;
  }
  if (underscores && !UnderscoresOk(original)) return Fail(ErrParse());
  // Negating while unsigned also covers a magnitude of 2^63, which has no positive int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Stores what `parse` makes of a flag's text in `target`, or leaves it and
// returns the parse error.
template <typename T, typename Parser>
std::function<Error(std::string_view)> ParsingSetter(T* target, Parser parse) {
  return [target, parse](std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return parsed.error();
    *target = *parsed;
    return Error();
  };
}

}  // namespace

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

void FlagSet::Define(std::string name, Flag flag) {
  // Two flags of one name are a mistake in this program, not in its input.
  if (!flags_.emplace(name, std::move(flag)).second) throw std::logic_error(name_ + " flag redefined: " + name);
}

void FlagSet::StringVar(std::string* target, std::string name, std::string value, std::string usage) {
  // Made before the value is moved away; {:?} quotes and escapes it for the usage text.
  std::string default_text = value.empty() ? "" : fmt::format("{:?}", value);
  *target = std::move(value);
  Define(std::move(name), Flag{"string", std::move(usage), std::move(default_text), [target](std::string_view text) {
                                 *target = text;
                                 return Error();
                               }});
}

void FlagSet::Int64Var(int64_t* target, std::string name, int64_t value, std::string usage) {
  *target = value;
  Define(std::move(name),
         Flag{"int", std::move(usage), value == 0 ? "" : std::to_string(value), ParsingSetter(target, ParseInt64)});
}

void FlagSet::DurationVar(Duration* target, std::string name, Duration value, std::string usage) {
  *target = value;
  Define(std::move(name), Flag{"duration", std::move(usage), value == Duration::zero() ? "" : FormatDuration(value),
                               ParsingSetter(target, ParseDuration)});
}

Error FlagSet::Report(Error err) {
  output_ << err.Message() << '\n';
  PrintUsage();
  return err;
}

Error FlagSet::Parse(std::span<const std::string> arguments) {
  std::span<const std::string> rest = arguments;
  while (!rest.empty()) {
    const std::string& argument = rest.front();
    // An empty argument or a lone "-" ends the flags and stays in the remaining arguments, whereas
    // "--" is consumed below.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t dashes = argument[1] == '-' ? 2 : 1;
    if (dashes == 2 && argument.size() == 2) {
      rest = rest.subspan(1);
      break;
    }
    std::string_view name = std::string_view(argument).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Report(Errorf("bad flag syntax: {}", argument));
    rest = rest.subspan(1);

    // Kept optional to tell "-name=", an empty value, from "-name", which takes the next argument.
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-a=b=c" gives "a" the value "b=c".
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      // Checked after the lookup, so a defined flag called "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        PrintUsage();
        return ErrHelp();
      }
      return Report(Errorf("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (rest.empty()) return Report(Errorf("flag needs an argument: -{}", name));
      // Taken as it stands even with a leading dash, so "-n -5" passes "-5".
      value = rest.front();
      rest = rest.subspan(1);
    }
    // Flags set earlier in the same call keep their new values when a later one fails.
    if (Error err = flag->second.set(*value))
      return Report(Errorf("invalid value {:?} for flag -{}: {}", *value, name, err));
  }
  // Reached only on success. This is a view, so the caller's arguments must outlive its use.
  rest_ = rest;
  return {};
}

void FlagSet::PrintUsage() const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  // The map is ordered, so flags are listed by name, not in order of definition.
  for (const auto& [name, flag] : flags_) {
    fmt::format_to(std::back_inserter(text), "  -{} {}\n    \t{}", name, flag.kind, flag.usage);
    if (!flag.default_text.empty()) fmt::format_to(std::back_inserter(text), " (default {})", flag.default_text);
    text += '\n';
  }
  output_ << text;
  output_.flush();
}

int FlagExitStatus(const Error& parse_error) { return Is(parse_error, ErrHelp()) ? 0 : 2; }

}  // namespace corvane::helper
