#include "helper/access_key.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::helper {
namespace {

struct KeyCase {
  std::string key;
  bool accepted;
};

TEST(ValidateAccessKeyTest, FiltersOnlyObviousGarbage) {
  const KeyCase cases[] = {
      {"ss://Y2hhY2hhMjA@example.com:8388", true},
      {"http://proxy", true},
      {"https://proxy", true},
      {"  ss://key  \n", true},
      {"split:2", true},
      {"split:2|tlsfrag:1", true},
      {"a|b", true},
      {"user@host", true},  // an at sign alone is enough
      {"SS//key", false},   // prefixes are case-sensitive and need "://"
      {"split", false},     // a bare scheme word, though the config parser would take it
      {"lettersonly", false},
      {"ss//", false},
      {"http//x", false},
      {"  \t  ", false},
      {"\u00a0\u0085\u3000", false},    // Unicode blanks are blanks too
      {"\u00a0letters:\u2003", true},
      {"", false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    Error err = validateAccessKey(c.key);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "unrecognized format");
    }
  }
}

}  // namespace
}  // namespace corvane::helper
