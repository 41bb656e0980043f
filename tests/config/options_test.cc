/*
 * Pins down how option text such as host=a&port=1 is read. ParseQuery decodes it into lists of
 * values under the names as written, while ParseOptions matches names against a table from the
 * caller, without regard to case, and stores the values through the pointers in it. Errors are
 * compared by their exact text.
 */
#include "config/options.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

TEST(ParseQuery, DecodesAndGroupsByNameAsWritten) {
  // Here "+" turns into a space, %7E into "~", the empty piece between "&&" is dropped, and a name
  // without "=" gets an empty value. The two values of a keep their order, and A stays a separate
  // name.
  auto query = ParseQuery("a=1&b=x+y&a=%7E&A=2&empty=&novalue&&c=%C3%A9");
  ASSERT_TRUE(query.has_value()) << query.error().Message();
  QueryValues expected{{"a", {"1", "~"}}, {"b", {"x y"}},    {"A", {"2"}},
                       {"empty", {""}},   {"novalue", {""}}, {"c", {"\xC3\xA9"}}};
  EXPECT_EQ(*query, expected);
}

// Escapes in names are checked like those in values, and one cut short by the end of the text is
// quoted as far as it goes.
TEST(ParseQuery, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=%4", "invalid URL escape \"%4\""},
      {"%g1=1", "invalid URL escape \"%g1\""},
      {"a=1;b=2", "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    auto query = ParseQuery(c.text);
    ASSERT_FALSE(query.has_value()) << c.text;
    EXPECT_EQ(query.error().Message(), c.message) << c.text;
  }
}

TEST(ParseOptions, MatchesNamesWithoutCase) {
  std::optional<std::string> host, port;
  // The returned Error tests false on success, so EXPECT_FALSE means that the text was accepted.
  EXPECT_FALSE(ParseOptions("HoSt=example.com&PORT=443", {{"host", &host}, {"port", &port}}));
  EXPECT_EQ(host, "example.com");
  EXPECT_EQ(port, "443");
}

// An empty value is given; a name left out is not.
TEST(ParseOptions, TellsEmptyFromMissing) {
  std::optional<std::string> host, port;
  EXPECT_FALSE(ParseOptions("host=", {{"host", &host}, {"port", &port}}));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, std::nullopt);
}

TEST(ParseOptions, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Bogus=1", "unsupported option Bogus"},
      {"host=a&host=b", "host option must has one value, found 2"},
      {"PORT=1&PORT=2&PORT=3", "port option must has one value, found 3"},
      {"host=%", "invalid URL escape \"%\""},
      {"hostname=a&hostname=b", "hostName option must has one value, found 2"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> host, port, hostName;
    // The optional third field is the name shown in errors, so hostname=a&hostname=b reports
    // hostName. Without it the table's own spelling is shown: PORT given three times reports port.
    Error err = ParseOptions(c.text, {{"host", &host}, {"port", &port}, {"hostname", &hostName, "hostName"}});
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace corvane::config
