/*
 * Pins down two text helpers with tables of inputs: trimming Unicode white space, and parsing
 * signed 64-bit decimals. The parser's tests are split into accepted texts, compared by value, and
 * refused texts, compared by the whole error message. That makes the wording and the quoting of
 * the input part of what is checked.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Trimming has to work on whole UTF-8 characters, not on bytes. U+0085 is encoded as C2 85, so it
// goes as a pair, while a lone 85 byte at the end of "key" is broken UTF-8 and stays.
TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {" \t\r\n\v\fa b\t\n", "a b"},
      {" \t\n", ""},
      {"", ""},
      {"\u0085key\u00a0", "key"},          // next line, no-break space
      {"\u3000\u2000k e y\u200a\u2029", "k e y"},
      {"\u00a0\u00a0", ""},
      {"x\u200b", "x\u200b"},              // zero width space is not white space
      {"\xa0key\xc2", "\xa0key\xc2"},      // broken UTF-8 is not white space
      {"key\x85", "key\x85"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.text), c.trimmed) << c.text;
}

TEST(ParseDecimalInt64Test, SignedDecimalNumbers) {
  struct Case {
    std::string text;
    int64_t value;
  };
  // The limits are both included. INT64_MIN has a magnitude one above INT64_MAX, so a parser that
  // reads the digits into an int64_t and negates afterwards would fail on the last row.
  const Case cases[] = {
      {"0", 0},
      {"2", 2},
      {"+1", 1},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    auto value = ParseDecimalInt64(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().Message();
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

TEST(ParseDecimalInt64Test, AnythingElseNamesTheText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Bad syntax wins over range: twenty nines followed by an x are reported as invalid syntax,
  // although the digits alone would overflow. The expected texts are raw strings, so the row with
  // a line break demands that the message shows it as a backslash and an n.
  const Case cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"x", R"(parsing "x": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"+-1", R"(parsing "+-1": invalid syntax)"},
      {"--1", R"(parsing "--1": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1 ", R"(parsing "1 ": invalid syntax)"},
      {"1.5", R"(parsing "1.5": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"%31", R"(parsing "%31": invalid syntax)"},
      {"1\n", R"(parsing "1\n": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", R"(parsing "99999999999999999999x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto value = ParseDecimalInt64(c.text);
    // The streamed part is evaluated only when the assertion fails, which is when a value exists,
    // so `*value` is never read from an error.
    ASSERT_FALSE(value.has_value()) << c.text << " gave " << *value;
    EXPECT_EQ(value.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace corvane
