#include <gtest/gtest.h>

#include <string>

#include "config/provider_container.h"

namespace corvane::config {
namespace {

// What the `tls` part accepts as options; what the options do is shown
// against a real server in the transport's own tests.
TEST(TLSSchemeTest, Options) {
  struct Case {
    const char* text;
    const char* error;  // empty when the dialer builds
  } cases[] = {
      {"tls", ""},
      {"tls:", ""},
      {"tls:sni=front.example", ""},
      {"tls:SNI=front.example&CertName=front.example", ""},
      {"tls:sni=", ""},
      {"tls://ignored.example:443", ""},
      {"tls:sni=a.example?alpn=h2", ""},
      {"tls:alpn=h2", "unsupported option alpn"},
      {"tls:sni=a.example&sni=b.example", "sni option must has one value, found 2"},
      {"tls:certname=a.example&certname=b.example&certname=c.example", "certName option must has one value, found 3"},
      {"tls:sni=a;b", "invalid semicolon separator in query"},
      {"split:x|tls", "bytes is not a number: x"},
  };
  auto providers = NewDefaultProviders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = providers->NewStreamDialer(Context::Background(), c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(dialer.has_value()) << dialer.error().Message();
    } else {
      ASSERT_FALSE(dialer.has_value());
      EXPECT_EQ(dialer.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::config
