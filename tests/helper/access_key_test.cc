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

// A key larger than any real one (a handful of parts, a few hundred bytes)
// is refused before anything is built, saying which bound it broke.
TEST(ValidateAccessKeyTest, BoundsTheKeysSize) {
  std::string parts = "split:1";
  for (int i = 1; i < 16; ++i) parts += "|split:1";
  EXPECT_FALSE(validateAccessKey(parts));
  EXPECT_EQ(validateAccessKey(parts + "|split:1").Message(), "config has 17 parts, more than 16");
  std::string key = "ss://" + std::string(4091, 'k');
  EXPECT_FALSE(validateAccessKey("  " + key + "\n"));
  EXPECT_EQ(validateAccessKey(key + "k").Message(), "config is 4097 bytes long, more than 4096");
}

}  // namespace
}  // namespace corvane::helper
