#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/provider_container.h"
#include "support/memory_pipe.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/websocket/scripted_server.h"

namespace corvane::config {
namespace {

using testing::MemoryPipe;
using transport::StreamConnPtr;

// The default registry over a direct dialer that records where it was asked
// to connect and hands out in-memory connections whose far end records the
// WebSocket request and accepts it.
class WebsocketSchemeTest : public ::testing::Test {
 protected:
  WebsocketSchemeTest() : container_(NewDefaultProviders()) {
    container_->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [this](Context, std::string address) -> Task<Result<StreamConnPtr>> {
          dialed_.push_back(address);
          auto [client, server] = MemoryPipe::New(io_.get_executor());
          servers_.push_back(server);
          asio::co_spawn(io_, Serve(server, heads_), asio::detached);
          co_return client;
        });
  }

  static Task<void> Serve(std::shared_ptr<MemoryPipe> server, std::vector<std::string>& heads) {
    std::string nothing_after;
    std::string head = co_await testing::AcceptHandshake(*server, nothing_after);
    heads.push_back(head.substr(0, head.find("\r\nUpgrade:")));
  }

  asio::io_context io_;
  ProviderContainerPtr container_;
  std::vector<std::string> dialed_;
  std::vector<std::string> heads_;  // request line and Host of each request
  std::vector<std::shared_ptr<MemoryPipe>> servers_;
};

// The base dialer reaches the dialed address, which the handshake names as
// Host; the path is rooted and escaped as a URL path.
TEST_F(WebsocketSchemeTest, StreamDialerOpensTheURLOfTheDialedAddress) {
  struct Case {
    std::string text;
    std::string address;
    std::string head;
  } cases[] = {
      {"ws:tcp_path=/t", "example.com:443", "GET /t HTTP/1.1\r\nHost: example.com:443"},
      {"ws:tcp_path=t", "example.com:443", "GET /t HTTP/1.1\r\nHost: example.com:443"},
      {"WS:TCP_PATH=/a%20b/c%3Fd&udp_path=/u", "[::1]:8080", "GET /a%20b/c%3Fd HTTP/1.1\r\nHost: [::1]:8080"},
      {"ws:tcp_path=/p+q%25", "10.1.2.3:80", "GET /p%20q%25 HTTP/1.1\r\nHost: 10.1.2.3:80"},
      {"override:port=8443|ws:tcp_path=/t", "h.test:443", "GET /t HTTP/1.1\r\nHost: h.test:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = container_->NewStreamDialer(Context::Background(), c.text);
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    dialed_.clear();
    heads_.clear();
    auto conn = testing::RunTask(io_, (*dialer)->DialStream(Context::Background(), c.address));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    std::string dialed = c.text.starts_with("override:") ? "h.test:8443" : c.address;
    EXPECT_EQ(dialed_, std::vector<std::string>{dialed});
    EXPECT_EQ(heads_, std::vector<std::string>{c.head});
  }
}

// The packet dialer runs over the base stream dialer with udp_path.
TEST_F(WebsocketSchemeTest, PacketDialerUsesUDPPathOverTheStreamDialer) {
  auto dialer = container_->NewPacketDialer(Context::Background(), "ws:udp_path=u");
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto conn = testing::RunTask(io_, (*dialer)->DialPacket(Context::Background(), "[::1]:53"));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(dialed_, std::vector<std::string>{"[::1]:53"});
  EXPECT_EQ(heads_, std::vector<std::string>{"GET /u HTTP/1.1\r\nHost: [::1]:53"});
}

// The URL is made from the dialed address, so only a host and a port are
// taken there: anything else (a path, a query, user info) would change what
// the server is asked for. It fails before anything is dialed.
TEST_F(WebsocketSchemeTest, AddressMustBeHostAndPort) {
  auto stream = container_->NewStreamDialer(Context::Background(), "ws:tcp_path=/t");
  ASSERT_TRUE(stream.has_value());
  auto packet = container_->NewPacketDialer(Context::Background(), "ws:udp_path=/u");
  ASSERT_TRUE(packet.has_value());
  for (std::string address :
       {"127.0.0.1/echo?:46300", "h.test/p:80", "h.test?q:80", "h.test#f:80", "u@h.test:80", "bad host:80",
        "h.test:", "h.test:8o", "h.test:65536", ":80", "h.test", "[::1%eth0]:80"}) {
    SCOPED_TRACE(address);
    const std::string want =
        "failed to create websocket stream endpoint: address \"" + address + "\" is not a valid host:port";
    auto conn = testing::RunTask(io_, (*stream)->DialStream(Context::Background(), address));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), want);
    auto datagrams = testing::RunTask(io_, (*packet)->DialPacket(Context::Background(), address));
    ASSERT_FALSE(datagrams.has_value());
    EXPECT_EQ(datagrams.error().Message(), want);
  }
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(WebsocketSchemeTest, BuildErrors) {
  struct Case {
    std::string text;
    bool packet;
    std::string want;  // empty: builds
  } cases[] = {
      {"ws:", false, "must specify tcp_path"},
      {"ws:udp_path=/u", false, "must specify tcp_path"},
      {"ws:udp_path=/u", true, ""},
      {"ws:tcp_path=/t", true, "must specify udp_path"},
      {"ws://h.test?tcp_path=/t", false, "must specify tcp_path"},
      {"ws:tcp_path=/a&tcp_path=/b", false, "tcp_path option must has one value, found 2"},
      {"ws:udp_path=/a&udp_path=/b&udp_path=/c", true, "udp_path option must has one value, found 3"},
      {"ws:tcp_path=/t&Path=/x", false, "unsupported option Path"},
      {"ws:tcp_path=/t;x", false, "invalid semicolon separator in query"},
      {"nosuch:|ws:", false, "config type 'nosuch' is not registered"},
      {"nosuch:|ws:", true, "config type 'nosuch' is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.packet ? " (packet)" : " (stream)"));
    Error err;
    if (c.packet) {
      auto dialer = container_->NewPacketDialer(Context::Background(), c.text);
      if (!dialer) err = dialer.error();
    } else {
      auto dialer = container_->NewStreamDialer(Context::Background(), c.text);
      if (!dialer) err = dialer.error();
    }
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::config
