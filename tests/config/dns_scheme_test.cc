/*
 * Checks the do53 and doh schemes by watching which addresses they dial. The fixture replaces both
 * base dialers of a default container with lambdas that append the protocol and address to a
 * shared list and then fail, so no lookup can succeed. Dialed() builds a stream dialer from config
 * text, dials one name through it and returns the sorted list. One table compares those lists; the
 * other compares the messages of texts that must fail to build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/provider_container.h"
#include "dns/errors.h"
#include "support/run_task.h"
#include "transport/adaptors.h"

namespace corvane::config {
namespace {

using testing::RunTask;

// The default registry over bases that write down every dial and fail it.
class DNSSchemeTest : public ::testing::Test {
 protected:
  DNSSchemeTest() : container_(NewDefaultProviders()) {
    // Both bases are replaced because do53 dials over packets and doh over streams; the tcp or udp
    // in front of each entry tells which base was used.
    container_->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [this](Context, std::string address) -> Task<Result<transport::StreamConnPtr>> {
          dialed_.push_back("tcp " + address);
          co_return Fail(Error::New("no route"));
        });
    container_->PacketDialers.BaseInstance = std::make_shared<transport::FuncPacketDialer>(
        [this](Context, std::string address) -> Task<Result<transport::ConnectionPtr>> {
          dialed_.push_back("udp " + address);
          co_return Fail(Error::New("no route"));
        });
  }

  // Builds `text` and dials a name through it; returns what was dialed.
  std::vector<std::string> Dialed(const std::string& text) {
    // The list belongs to the fixture and lives through every case of a test, so entries of the
    // case before must go first.
    dialed_.clear();
    auto dialer = container_->NewStreamDialer(Context::Background(), text);
    EXPECT_TRUE(dialer) << dialer.error().Message();
    if (!dialer) return {};
    auto conn = RunTask(io_, (*dialer)->DialStream(Context::Background(), "www.example.test:443"));
    if (conn) {
      ADD_FAILURE() << "dialed through bases that fail every dial";
    } else {
      // The check is on the kind of error, not on the "no route" text that the bases give.
      EXPECT_TRUE(Is(conn.error(), dns::ErrDial())) << conn.error().Message();
    }
    // Sorting makes the result independent of which of the two lookups dialed first.
    std::sort(dialed_.begin(), dialed_.end());
    return dialed_;
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  std::vector<std::string> dialed_;
};

// Each lookup (AAAA and A) goes to the resolver's address, with the default
// port when it names none; literals are dialed without a lookup.
TEST_F(DNSSchemeTest, ResolverAddresses) {
  struct Case {
    std::string text;
    std::vector<std::string> dialed;
  } cases[] = {
      {"do53:address=192.0.2.53", {"udp 192.0.2.53:53", "udp 192.0.2.53:53"}},
      {"do53:ADDRESS=192.0.2.53:5353", {"udp 192.0.2.53:5353", "udp 192.0.2.53:5353"}},
      {"do53:address=[2001:db8::53]", {"udp [2001:db8::53]:53", "udp [2001:db8::53]:53"}},
      {"doh:name=dns.test", {"tcp dns.test:443", "tcp dns.test:443"}},
      {"doh:name=dns.test&address=192.0.2.53", {"tcp 192.0.2.53:443", "tcp 192.0.2.53:443"}},
      {"doh:name=dns.test&address=[2001:db8::53]:8443", {"tcp [2001:db8::53]:8443", "tcp [2001:db8::53]:8443"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Dialed(c.text), c.dialed) << c.text;
}

// Repeated options are counted per spelling: address=b&Address=c&address=d reports 2 values, not
// 3, because the query groups names as written.
TEST_F(DNSSchemeTest, BuildErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"do53:", "must set an address"},
      {"do53:address=", "must set an address"},
      {"do53:address=a&address=b", "address option must has one value, found 2"},
      {"do53:colour=red&address=a", "unsupported option colour"},
      {"do53:address=a;b", "invalid semicolon separator in query"},
      // do53 needs a packet side beneath it.
      {"split:1|do53:address=192.0.2.53", "config type 'split' is not registered"},
      {"doh:", "must set a name"},
      {"doh:address=192.0.2.53", "must set a name"},
      {"doh:name=a&name=b", "name option must has one value, found 2"},
      {"doh:name=a&address=b&Address=c&address=d", "address option must has one value, found 2"},
      {"doh:name=a&port=1", "unsupported option port"},
      {"nosuch:|doh:name=a", "config type 'nosuch' is not registered"},
  };
  for (const Case& c : cases) {
    auto dialer = container_->NewStreamDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer) << c.text;
    // The whole message is compared, so an error wrapped in further text on its way out of the
    // container would fail here.
    EXPECT_EQ(dialer.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane::config
