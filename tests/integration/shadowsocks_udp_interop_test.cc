// Datagrams through shadowsocks-libev's UDP relay (ss-server -u) to a UDP
// echo server on loopback, through the `ss` packet dialer built from the
// access key: every datagram comes back whole.
#include <gtest/gtest.h>

#include <string>

#include "config/provider_container.h"
#include "datagram_echo.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "support/run_task.h"

namespace corvane::testing {
namespace {

constexpr const char* kPassword = "datagram horse:battery";

class ShadowsocksUDPInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(ShadowsocksUDPInterop, DatagramsComeBackWhole) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  SsServer server(GetParam(), kPassword, {"-u"});
  ASSERT_TRUE(server.Ready()) << server.Output();
  asio::io_context io;
  UDPEcho echo(io);

  auto providers = config::NewDefaultProviders();
  auto dialer = providers->NewPacketDialer(Context::Background(), SIP002Key(GetParam(), kPassword, server.Port()));
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto conn = RunTask(io, (*dialer)->DialPacket(Context::Background(), echo.Address()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();

  size_t intact = RunTask(io, EchoRoundTrips(**conn, 1000), std::chrono::seconds(120));
  EXPECT_EQ(intact, 1000u) << server.Output();
  (*conn)->Close();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksUDPInterop, ::testing::Values("chacha20-ietf-poly1305", "aes-256-gcm"));

}  // namespace
}  // namespace corvane::testing
