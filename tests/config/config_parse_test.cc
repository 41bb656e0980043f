/*
 * Checks how ParseConfig turns text into a chain of configs, one for each part between "|" signs.
 * The returned config is the last part written, and BaseConfig leads from it towards the first.
 * The tests cover blank text, the order of the chain, the errors for empty and malformed parts,
 * and which pieces of a URL come back decoded.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace corvane::config {
namespace {

// The walk runs from the last part to the first, so inserting at the front restores the written
// order. A null config gives an empty list.
std::vector<std::string> Schemes(ConfigPtr config) {
  std::vector<std::string> schemes;
  for (; config; config = config->BaseConfig) schemes.insert(schemes.begin(), Scheme(*config));
  return schemes;
}

TEST(ParseConfig, BlankTextGivesNoConfig) {
  // Blank means Unicode blanks too, such as the no-break space and the line separator. The result
  // is a success holding null, not an error.
  for (const char* text : {"", "   ", "\t\n ", "\u0085\u00a0\u2028"}) {
    auto config = ParseConfig(text);
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_EQ(*config, nullptr) << text;
  }
}

TEST(ParseConfig, PartsAreLinkedFirstInnermost) {
  // Blanks around parts are dropped and "TLSFRAG" comes back in lower case. The chain starts at
  // ss, so its BaseConfig is the tlsfrag part with "5".
  auto config = ParseConfig("\u00a0 split:2 | TLSFRAG:5\u0085|ss://key@host:1234  ");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(Schemes(*config), (std::vector<std::string>{"split", "tlsfrag", "ss"}));
  EXPECT_EQ((*config)->URL.host(), "host");
  EXPECT_EQ((*config)->URL.port(), "1234");
  EXPECT_EQ(Opaque((*config)->BaseConfig->URL), "5");
}

TEST(ParseConfig, BareSchemeHasEmptyOpaque) {
  auto config = ParseConfig("split");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(Scheme(**config), "split");
  EXPECT_EQ(Opaque((*config)->URL), "");
}

TEST(ParseConfig, EmptyPartsFail) {
  // A part of blanks alone counts as empty once it stands beside a "|", unlike a text that is
  // blank as a whole.
  for (const char* text : {"|split:1", "split:1|", "split:1| |tlsfrag:1", "split:1||tlsfrag:1"}) {
    auto config = ParseConfig(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_EQ(config.error().Message(), "empty config part") << text;
  }
}

TEST(ParseConfig, InvalidURLWrapsParserError) {
  // The first text fails because a scheme can't start with a digit; others have a blank in the
  // scheme or a stray bracket in the port, host, path or query.
  for (const char* text : {"1.2.3.4:80", "ss://host:port:bad[", "s s:1", "socks5://[::1:1080", "socks5://::1]:1080",
                           "ws://h/p[1]", "ss://k@h:1/?prefix=["}) {
    auto config = ParseConfig(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_TRUE(config.error().Message().starts_with("part is not a valid URL: ")) << config.error().Message();
    ASSERT_EQ(config.error().Causes().size(), 1u);
    EXPECT_NE(config.error().Causes()[0].Message(), "");
  }
}

TEST(ParseConfig, URLComponents) {
  // The fragment's raw blank is accepted. user and password are decoded, while encoded_query keeps
  // "%16%03" as written; host_address leaves out the brackets.
  auto config = ParseConfig("ss://user%20name:p%40ss@[::1]:8388/?prefix=%16%03#My Server");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  const auto& url = (*config)->URL;
  EXPECT_EQ(url.user(), "user name");
  EXPECT_TRUE(url.has_password());
  EXPECT_EQ(url.password(), "p@ss");
  EXPECT_EQ(url.host_address(), "::1");
  EXPECT_EQ(url.port(), "8388");
  EXPECT_EQ(url.encoded_query(), "prefix=%16%03");
  EXPECT_EQ(url.fragment(), "My Server");
}

TEST(ParseConfig, UserInfoEndsAtTheLastAtSign) {
  // The password holds an unescaped "@". Splitting at the first one would give password "p" and a
  // host that starts with "ss@".
  auto config = ParseConfig("ss://aes-256-gcm:p@ss@host:1");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ((*config)->URL.password(), "p@ss");
  EXPECT_EQ((*config)->URL.host(), "host");
  EXPECT_EQ((*config)->URL.port(), "1");
}

TEST(ParseConfig, NothingButAPathMayFollowTheAuthority) {
  // The port's digits end after "1", and the "x" that follows begins no path.
  auto config = ParseConfig("ss://user:pass@host:1x");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Message(), "part is not a valid URL: invalid port or path after host");
}

TEST(ParseConfig, LeadingSlashHasEmptyScheme) {
  auto config = ParseConfig("/path");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(Scheme(**config), "");
}

TEST(Opaque, OnlyForNonHierarchicalParts) {
  // A slash right after the colon makes a part hierarchical, so its opaque text is empty. A "?"
  // ends the opaque text, which is why "sni=x?y=1" gives "sni=x". Escapes are not decoded:
  // "%32,%2a" does not become "2,*".
  struct Case {
    const char* text;
    const char* opaque;
  } cases[] = {
      {"override:host=a&port=1", "host=a&port=1"},
      {"tls:sni=x?y=1", "sni=x"},
      {"override://host=a", ""},
      {"override:/host=a", ""},
      // Blanks and non-ASCII come back as written; escapes the text holds stay.
      {"split:5 *2, 3", "5 *2, 3"},
      {"x:caf\xc3\xa9 {1}", "caf\xc3\xa9 {1}"},
      {"split:%32,%2a", "%32,%2a"},
      // IPv6 addresses in options keep their brackets.
      {"do53:address=[::1]:53", "address=[::1]:53"},
      {"doh:name=dns.test&address=[2001:db8::1]", "name=dns.test&address=[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    auto config = ParseConfig(c.text);
    ASSERT_TRUE(config.has_value()) << c.text;
    EXPECT_EQ(Opaque((*config)->URL), c.opaque) << c.text;
  }
}

}  // namespace
}  // namespace corvane::config
