#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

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

TEST(ParseDecimalInt64Test, TakesSignedDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"1", 1},
      {"+17", 17},
      {"-5", -5},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalInt64(c.text), c.value) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace corvane
