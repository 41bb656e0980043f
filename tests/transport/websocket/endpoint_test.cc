/*
 * Tests how WebSocket endpoints are set up, without any handshake. Bad URLs must be refused when
 * the stream or packet endpoint is made, and the connection function given to the engine must dial
 * through the stream endpoint it was built from, turning other network types away before the
 * dialer is reached.
 */
#include "transport/websocket/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_task.h"
#include "transport/adaptors.h"

namespace corvane::websocket {
namespace {

using transport::StreamConnPtr;

TEST(EndpointTest, URLThatDoesNotParseIsRefused) {
  // The null dialer is enough because the URL is refused before anything is dialed.
  auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(nullptr, "x");
  for (const char* url : {"ws://a b/", "ws://h.test/%zz"}) {
    SCOPED_TRACE(url);
    auto stream = NewStreamEndpoint(url, endpoint);
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(stream.error().Message().starts_with("url is invalid: ")) << stream.error().Message();
    auto packet = NewPacketEndpoint(url, endpoint);
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().Message(), stream.error().Message());
  }
}

// The engine gets its connection from the stream endpoint for any "tcp"
// network, whatever address it names; other networks are refused.
TEST(EndpointTest, ConnectionFunctionServesOnlyStreams) {
  asio::io_context io;
  std::vector<std::string> dialed;
  auto dialer = std::make_shared<transport::FuncStreamDialer>(
      [&dialed](Context, std::string address) -> Task<Result<StreamConnPtr>> {
        dialed.push_back(address);
        // Failing with a known message shows that the dialer was reached, and no connection is
        // needed.
        co_return Fail(Error::New("dialed"));
      });
  netDialFunc netDial = newNetDial(std::make_shared<transport::StreamDialerEndpoint>(dialer, "server.test:80"));
  struct Case {
    std::string network;
    std::string want;
  } cases[] = {
      {"tcp", "dialed"},
      {"tcp6", "dialed"},
      {"udp", "websocket dialer does not support network type udp"},
      {"unix", "websocket dialer does not support network type unix"},
  };
  for (const auto& c : cases) {
    auto conn = corvane::testing::RunTask(io, netDial(Context::Background(), c.network, "elsewhere.test:1"));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.want) << c.network;
  }
  // Two entries for four calls: udp and unix did not get as far as the dialer, and elsewhere.test
  // was ignored in favour of the endpoint's own address.
  EXPECT_EQ(dialed, (std::vector<std::string>{"server.test:80", "server.test:80"}));
}

}  // namespace
}  // namespace corvane::websocket
