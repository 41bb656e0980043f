/*
 * Checks a command-line flag set from definition to result: defining a flag stores its default in
 * the caller's variable, Parse overwrites it from the arguments, and Args holds what was left
 * unread. Errors and help requests come back as an Error that FlagExitStatus turns into an exit
 * status, while the text for the user goes to the stream given at construction. The tests
 * therefore compare the variables, the returned Error and that stream together.
 */
#include "helper/flag_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::helper {
namespace {

using namespace std::chrono_literals;

// A set with one flag of each kind, defined out of name order so the usage
// text shows the sorting.
struct SampleFlags {
  // Must stay above flags: members are built in declaration order, and flags is handed this stream
  // when it is constructed.
  std::ostringstream output;
  FlagSet flags{"sample", output};
  std::string key;
  // Starts away from the flag's default of 0, so the row without arguments passes only if defining
  // the flag wrote the variable. The zero timeout does the same against its default of 6s.
  int64_t count = -1;
  Duration timeout{};

  // The set is given the addresses of this object's own members, so a SampleFlags has to stay
  // where it was built while its flags are in use.
  SampleFlags() {
    flags.DurationVar(&timeout, "timeout", 6s, "Validation timeout");
    flags.StringVar(&key, "access-key", "", "Corvane access key");
    flags.Int64Var(&count, "count", 0, "How many");
  }
};

// The defaults of -access-key and -count are zero values and so are not shown; only the 6s of
// -timeout is. The text ends with a newline, which the exact comparisons below rely on.
constexpr std::string_view kSampleUsage =
    "Usage of sample:\n"
    "  -access-key string\n"
    "    \tCorvane access key\n"
    "  -count int\n"
    "    \tHow many\n"
    "  -timeout duration\n"
    "    \tValidation timeout (default 6s)\n";

struct AcceptedCase {
  const char* label;
  std::vector<std::string> args;
  std::string key;
  int64_t count;
  Duration timeout;
  // What Args returns after parsing: the first argument that is not a flag and everything after
  // it, unparsed.
  std::vector<std::string> rest;
};

// A flag without "=" takes the next argument whatever it looks like, so "-access-key -x" stores
// "-x". Integers follow their prefix: 010 is octal 8 and 0x1F is 31. Both "-" and "--" end
// parsing, but "-" stays in the remaining arguments while "--" is dropped.
TEST(FlagSetTest, AcceptsEveryFormAndStopsAtTheFirstNonFlag) {
  const AcceptedCase cases[] = {
      {"no arguments keep the defaults", {}, "", 0, 6s, {}},
      {"-name value", {"-access-key", "ss://k"}, "ss://k", 0, 6s, {}},
      {"-name=value", {"-access-key=ss://k"}, "ss://k", 0, 6s, {}},
      {"--name value", {"--access-key", "ss://k"}, "ss://k", 0, 6s, {}},
      {"--name=value", {"--access-key=ss://k"}, "ss://k", 0, 6s, {}},
      {"value after = may hold =", {"-access-key=a=b"}, "a=b", 0, 6s, {}},
      {"value after = may be empty", {"-access-key="}, "", 0, 6s, {}},
      {"separate value may start with -", {"-access-key", "-x"}, "-x", 0, 6s, {}},
      {"all kinds", {"-count", "42", "-timeout=1m30s", "--access-key", "k"}, "k", 42, 90s, {}},
      {"last one wins", {"-count=1", "-count=2"}, "", 2, 6s, {}},
      {"negative int", {"-count", "-7"}, "", -7, 6s, {}},
      {"hex int", {"-count=0x1F"}, "", 31, 6s, {}},
      {"octal int", {"-count=010"}, "", 8, 6s, {}},
      {"0o octal int", {"-count=0o17"}, "", 15, 6s, {}},
      {"binary int", {"-count=0b101"}, "", 5, 6s, {}},
      {"int with underscores", {"-count=1_000"}, "", 1000, 6s, {}},
      {"smallest int", {"-count=-9223372036854775808"}, "", INT64_MIN, 6s, {}},
      {"largest int", {"-count=9223372036854775807"}, "", INT64_MAX, 6s, {}},
      {"zero duration", {"-timeout=0"}, "", 0, 0s, {}},
      {"stops at a non-flag", {"-count=1", "extra", "-count=2"}, "", 1, 6s, {"extra", "-count=2"}},
      {"a lone - is not a flag", {"-", "-count=2"}, "", 0, 6s, {"-", "-count=2"}},
      {"stops after --, which is consumed", {"-count=1", "--", "-count=2"}, "", 1, 6s, {"-count=2"}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each row, so that neither values nor output from an earlier row can leak into
    // this one.
    SampleFlags sample;
    EXPECT_FALSE(sample.flags.Parse(c.args));
    EXPECT_EQ(sample.key, c.key);
    EXPECT_EQ(sample.count, c.count);
    EXPECT_EQ(sample.timeout, c.timeout);
    EXPECT_EQ(std::vector<std::string>(sample.flags.Args().begin(), sample.flags.Args().end()), c.rest);
    // Successful parsing prints nothing; the usage text belongs to errors and help.
    EXPECT_EQ(sample.output.str(), "");
  }
}

// The message names the flag with one dash however it was typed, so "--nope=1" reports -nope. A
// syntax error quotes the argument as given instead, since no valid name could be read from it.
struct RejectedCase {
  std::vector<std::string> args;
  std::string message;
};

// A well-formed integer that does not fit in 64 bits is "value out of range", while text such as
// 09, where the leading zero calls for octal digits, is a "parse error". Duration flags pass on
// the parser's own message after the flag's name.
TEST(FlagSetTest, ReportsEachErrorFollowedByTheUsage) {
  const RejectedCase cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-access-key", "k", "--timeout"}, "flag needs an argument: -timeout"},
      {{"---count=1"}, "bad flag syntax: ---count=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-count", "abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count="}, "invalid value \"\" for flag -count: parse error"},
      {{"-count=0x"}, "invalid value \"0x\" for flag -count: parse error"},
      {{"-count=09"}, "invalid value \"09\" for flag -count: parse error"},
      {{"-count=1__0"}, "invalid value \"1__0\" for flag -count: parse error"},
      {{"-count=1_"}, "invalid value \"1_\" for flag -count: parse error"},
      {{"-count=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-count=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -count: value out of range"},
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: time: invalid duration \"abc\""},
      {{"-timeout=5"}, "invalid value \"5\" for flag -timeout: time: missing unit in duration \"5\""},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.message);
    SampleFlags sample;
    Error err = sample.flags.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(FlagExitStatus(err), 2);
    // Parse has already printed the message it returns, so a caller that prints it again would
    // show it twice.
    EXPECT_EQ(sample.output.str(), c.message + "\n" + std::string(kSampleUsage));
  }
}

// Parsing stops at the help flag: "-nope" after it would otherwise turn the result into an
// undefined-flag error with status 2. The output is the usage alone, with no message line before
// it.
TEST(FlagSetTest, HelpPrintsTheUsageAndMeansSuccess) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(help);
    SampleFlags sample;
    Error err = sample.flags.Parse(std::vector<std::string>{"-count=3", help, "-nope"});
    EXPECT_TRUE(Is(err, ErrHelp()));
    EXPECT_EQ(FlagExitStatus(err), 0);
    EXPECT_EQ(sample.output.str(), kSampleUsage);
  }
}

// Once a flag named help is defined, "-help" takes a value like any other string flag and no
// longer yields ErrHelp or prints the usage.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream output;
  FlagSet flags("sample", output);
  std::string topic;
  flags.StringVar(&topic, "help", "", "Topic");
  EXPECT_FALSE(flags.Parse(std::vector<std::string>{"-help", "flags"}));
  EXPECT_EQ(topic, "flags");
  EXPECT_EQ(output.str(), "");
}

// The zero value depends on the kind of flag: empty text, 0 or 0s. String defaults are printed in
// quotes with inner quotes and backslashes escaped, whereas numbers and durations are printed
// bare.
TEST(FlagSetTest, UsageShowsOnlyDefaultsThatAreNotZero) {
  std::ostringstream output;
  FlagSet flags("start", output);
  std::string empty_text, text, quoted;
  // Both start at values other than the defaults defined below, 1 against 0 and 0 against -12, so
  // the checks at the end prove that Int64Var wrote them.
  int64_t zero = 1, number = 0;
  Duration no_time, time;
  flags.StringVar(&empty_text, "a-empty", "", "Empty text");
  flags.StringVar(&text, "b-text", "127.0.0.1:1088", "Text");
  flags.StringVar(&quoted, "c-quoted", "say \"hi\"\\", "Quoted");
  flags.Int64Var(&zero, "d-zero", 0, "Zero");
  flags.Int64Var(&number, "e-number", -12, "Number");
  flags.DurationVar(&no_time, "f-no-time", 0s, "No time");
  flags.DurationVar(&time, "g-time", 500ms, "Time");
  flags.PrintUsage();
  EXPECT_EQ(output.str(),
            "Usage of start:\n"
            "  -a-empty string\n"
            "    \tEmpty text\n"
            "  -b-text string\n"
            "    \tText (default \"127.0.0.1:1088\")\n"
            "  -c-quoted string\n"
            "    \tQuoted (default \"say \\\"hi\\\"\\\\\")\n"
            "  -d-zero int\n"
            "    \tZero\n"
            "  -e-number int\n"
            "    \tNumber (default -12)\n"
            "  -f-no-time duration\n"
            "    \tNo time\n"
            "  -g-time duration\n"
            "    \tTime (default 500ms)\n");
  // Defining a flag gives its variable the default before any parsing.
  EXPECT_EQ(text, "127.0.0.1:1088");
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(number, -12);
  EXPECT_EQ(time, 500ms);
}

}  // namespace
}  // namespace corvane::helper
