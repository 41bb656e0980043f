// Datagrams through shadowsocks-libev's UDP relay (ss-server -u) to a UDP
// echo server on loopback, through the `ss` packet dialer built from the
// access key: every datagram comes back whole.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <string>

#include "config/provider_container.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "support/run_task.h"

namespace corvane::testing {
namespace {

using boost::asio::ip::udp;

constexpr const char* kPassword = "datagram horse:battery";

Task<void> Echo(udp::socket& socket) {
  std::vector<char> buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kUseTuple);
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, kUseTuple);
  }
}

std::string Datagram(size_t index) {
  size_t size = 1 + index * 389 % 1400;
  std::string datagram(size, '\0');
  for (size_t i = 0; i < size; ++i) datagram[i] = static_cast<char>(index * 7 + i);
  return datagram;
}

class ShadowsocksUDPInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(ShadowsocksUDPInterop, DatagramsComeBackWhole) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  SsServer server(GetParam(), kPassword, {"-u"});
  ASSERT_TRUE(server.Ready()) << server.Output();
  asio::io_context io;
  udp::socket echo(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, Echo(echo), asio::detached);

  auto providers = config::NewDefaultProviders();
  auto dialer = providers->NewPacketDialer(Context::Background(), SIP002Key(GetParam(), kPassword, server.Port()));
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  std::string echo_address = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
  auto conn = RunTask(io, (*dialer)->DialPacket(Context::Background(), echo_address));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();

  int intact = 0;
  RunTask(
      io,
      [&]() -> Task<void> {
        std::vector<uint8_t> buffer(2048);
        for (size_t i = 0; i < 1000; ++i) {
          std::string sent = Datagram(i);
          (*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
          IoResult written =
              co_await (*conn)->Write(ConstBytes(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
          if (written.err) {
            ADD_FAILURE() << "datagram " << i << ": " << written.err.Message();
            co_return;
          }
          IoResult read = co_await (*conn)->Read(buffer);
          if (read.err) {
            ADD_FAILURE() << "datagram " << i << ": " << read.err.Message();
            co_return;
          }
          if (std::string(reinterpret_cast<const char*>(buffer.data()), read.n) == sent) ++intact;
        }
      }(),
      std::chrono::seconds(120));
  EXPECT_EQ(intact, 1000) << server.Output();
  (*conn)->Close();
  echo.close();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksUDPInterop, ::testing::Values("chacha20-ietf-poly1305", "aes-256-gcm"));

}  // namespace
}  // namespace corvane::testing
