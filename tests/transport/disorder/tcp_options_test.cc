/*
 * Tests how the IP version is picked from an address text, and how the hop limit of a live TCP
 * connection is read and set. The first part is a plain table without sockets. The second dials a
 * loopback listener and changes the hop limit through the options object, comparing each result
 * with what Asio reads from the same socket.
 */
#include "transport/disorder/tcp_options.h"

#include <gtest/gtest.h>

#include "loopback_pair.h"

namespace corvane::disorder {
namespace {

using testing::HopLimitOf;
using testing::LoopbackListener;
using testing::SocketOf;
using testing::tcp;

TEST(LocalIPVersion, ChosenByTheLocalAddressText) {
  struct Case {
    std::string address;
    std::optional<IPVersion> version;
    std::string error;
  };
  // A zone after % is accepted for IPv6 if it isn't empty, and refused for IPv4. Names are refused
  // rather than resolved, and a missing port keeps its own error text.
  const Case cases[] = {
      {"127.0.0.1:40000", IPVersion::kIPv4, ""},
      {"0.0.0.0:0", IPVersion::kIPv4, ""},
      {"[::1]:40000", IPVersion::kIPv6, ""},
      {"[2001:db8::7]:1", IPVersion::kIPv6, ""},
      // The text of an IPv4 address on an IPv6 socket.
      {"[::ffff:192.0.2.1]:1", IPVersion::kIPv6, ""},
      {"localhost:40000", std::nullopt, "address is not IPv4 or IPv6 (localhost:40000)"},
      {"[fe80::1%lo]:1", IPVersion::kIPv6, ""},
      {"[fe80::1%12]:1", IPVersion::kIPv6, ""},
      {"[fe80::1%]:1", std::nullopt, "address is not IPv4 or IPv6 ([fe80::1%]:1)"},
      {"192.0.2.1%lo:1", std::nullopt, "address is not IPv4 or IPv6 (192.0.2.1%lo:1)"},
      {"127.0.0.1", std::nullopt, "address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto version = localIPVersion(c.address);
    if (c.version) {
      ASSERT_TRUE(version.has_value()) << version.error().Message();
      EXPECT_EQ(*version, *c.version);
    } else {
      ASSERT_FALSE(version.has_value());
      EXPECT_EQ(version.error().Message(), c.error);
    }
  }
}

class TCPOptionsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The listener and the peer refer to it, so it must be declared before them.
  asio::io_context io;
  LoopbackListener listener{io, GetParam()};
  tcp::socket peer{io};
};

// The option an IPv4 connection needs is the TTL, an IPv6 one's the unicast
// hop limit; Asio picks the same by the socket's family, so it is the judge.
TEST_P(TCPOptionsTest, ReadsAndSetsTheHopLimitOfTheConnectionsIPVersion) {
  auto conn = listener.Dial(transport::TCPDialer(), peer);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto socket = SocketOf(*conn);
  ASSERT_NE(socket, nullptr);
  // Read through Asio rather than assumed, since the default depends on the system.
  const int initial = HopLimitOf(socket->Socket());

  auto options = NewTCPOptions(socket);
  ASSERT_TRUE(options.has_value()) << options.error().Message();
  auto read = (*options)->HopLimit();
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, initial);

  // If the socket already had 7, setting 7 would prove nothing.
  ASSERT_NE(initial, 7);
  EXPECT_FALSE((*options)->SetHopLimit(7));
  EXPECT_EQ(HopLimitOf(socket->Socket()), 7);
  // A failed read becomes -1, which can't pass for the expected value.
  EXPECT_EQ((*options)->HopLimit().value_or(-1), 7);

  // The system's own range check comes back as its error.
  Error invalid = (*options)->SetHopLimit(1000);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid.Code(), std::errc::invalid_argument) << invalid.Message();
  // The rejected value must leave the earlier setting in place.
  EXPECT_EQ(HopLimitOf(socket->Socket()), 7);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TCPOptionsTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace corvane::disorder
