#include "core/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane
