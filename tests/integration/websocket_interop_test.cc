// The ws scheme against real WebSocket servers on loopback: websockify in
// front of a TCP echo origin for streams, and a server built on Boost.Beast
// for datagrams and for what the handshake looked like to a server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <string>
#include <vector>

#include "config/provider_container.h"
#include "peers/peer.h"
#include "peers/websocket_echo_server.h"
#include "peers/websockify.h"
#include "support/loopback.h"
#include "support/run_task.h"
#include "support/tunnel_origin.h"
#include "transport/websocket/user_agent.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::string RandomBytes(size_t size) {
  std::mt19937 random(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Writes `data` in pieces of `piece` bytes.
Task<Error> WriteAll(Writer& writer, std::string_view data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    IoResult written = co_await writer.Write(AsBytes(data.substr(at, piece)));
    if (written.err) co_return written.err;
  }
  co_return Error();
}

// Reads until `size` bytes came or the stream failed or ended.
Task<std::string> ReadUpTo(Reader& reader, size_t size) {
  std::string got;
  std::vector<uint8_t> buffer(32 * 1024);
  while (got.size() < size) {
    IoResult read = co_await reader.Read(Bytes(buffer.data(), std::min(buffer.size(), size - got.size())));
    got.append(buffer.begin(), buffer.begin() + static_cast<long>(read.n));
    if (read.err) break;
  }
  co_return got;
}

Task<std::string> SendAndReceive(transport::Connection& conn, std::string data, size_t piece) {
  using namespace asio::experimental::awaitable_operators;
  auto [written, echoed] = co_await (WriteAll(conn, data, piece) && ReadUpTo(conn, data.size()));
  EXPECT_FALSE(written) << written.Message();
  co_return echoed;
}

class WebsocketInterop : public ::testing::Test {
 protected:
  WebsocketInterop() : container_(config::NewDefaultProviders()) {}

  transport::StreamConnPtr DialStream(const std::string& config, uint16_t port) {
    auto dialer = container_->NewStreamDialer(Context::Background(), config);
    EXPECT_TRUE(dialer.has_value()) << dialer.error().Message();
    if (!dialer) return nullptr;
    auto conn = RunTask(io_, (*dialer)->DialStream(Context::Background(), "127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn.value_or(nullptr);
  }

  asio::io_context io_;
  config::ProviderContainerPtr container_;
};

// A byte stream both ways through websockify, more than 1 MiB of it at once
// in both directions, arrives byte for byte; ending our side reaches the
// origin as its end of stream, and the stream then ends cleanly here.
TEST_F(WebsocketInterop, StreamThroughWebsockify) {
  CORVANE_REQUIRE_PEER(kWebsockifyPath);
  LoopThread origin_loop;
  TunnelOrigin origin(origin_loop.io(), TunnelOrigin::Mode::kEcho);
  origin_loop.Start();
  Websockify websockify(origin.Port());
  ASSERT_TRUE(websockify.Ready()) << websockify.Output();

  auto conn = DialStream("ws:tcp_path=/stream", websockify.Port());
  ASSERT_TRUE(conn);
  EXPECT_EQ(RunTask(io_, SendAndReceive(*conn, "hello", 5)), "hello");
  std::string large = RandomBytes((3 << 20) / 2 + 7);
  std::string echoed = RunTask(io_, SendAndReceive(*conn, large, 40000));
  EXPECT_EQ(echoed.size(), large.size());
  EXPECT_TRUE(echoed == large);

  EXPECT_FALSE(RunTask(io_, conn->CloseWrite()));
  EXPECT_TRUE(origin.WaitForEnded(1, 10s));
  std::vector<uint8_t> buffer(100);
  IoResult end = RunTask(io_, conn->Read(buffer));
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(end.err.SameAs(ErrEOF())) << end.err.Message();
  EXPECT_FALSE(conn->Close());
}

// Each datagram is one message, echoed back whole; the server saw the
// udp_path and the program's User-Agent.
TEST_F(WebsocketInterop, DatagramsThroughABeastServer) {
  WebSocketEchoServer server;
  auto dialer = container_->NewPacketDialer(Context::Background(), "ws:udp_path=udp");
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto conn = RunTask(io_, (*dialer)->DialPacket(Context::Background(), "127.0.0.1:" + std::to_string(server.Port())));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  for (size_t size : {1, 512, 1500, 20000, 65507}) {
    std::string datagram = RandomBytes(size);
    IoResult written = RunTask(io_, (*conn)->Write(AsBytes(datagram)));
    EXPECT_EQ(written.n, size);
    EXPECT_TRUE(RunTask(io_, ReadUpTo(**conn, size)) == datagram) << size;
  }
  EXPECT_FALSE((*conn)->Close());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/udp");
  EXPECT_EQ(requests[0].user_agent, websocket::UserAgent());
}

// The stream dialer's path, rooted, as the server saw it.
TEST_F(WebsocketInterop, StreamThroughABeastServer) {
  WebSocketEchoServer server;
  auto conn = DialStream("ws:tcp_path=t%20x", server.Port());
  ASSERT_TRUE(conn);
  EXPECT_EQ(RunTask(io_, SendAndReceive(*conn, "through beast", 4)), "through beast");
  EXPECT_FALSE(conn->Close());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/t%20x");
}

}  // namespace
}  // namespace corvane::testing
