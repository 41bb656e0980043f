/*
 * Speaks SOCKS5, SOCKS4 and SOCKS4a to the mixed port byte by byte and checks both the replies and
 * the tunnel behind them. Clients block on the test's thread while the proxy and its destinations
 * run on the fixture's loop. Besides tunnels that work, the tests cover refused dials, malformed
 * and unfinished heads, and HTTP on the same port.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "socksproxy/mixed_port_fixture.h"
#include "support/tunnel_origin.h"
#include "transport/adaptors.h"

namespace corvane::socksproxy {
namespace {

using testing::BlockingClient;
using testing::TunnelOrigin;

// The chain's dial: what it was asked for is recorded, and every dial goes
// to one echoing destination, so names need no resolver.
class RecordingDialer {
 public:
  explicit RecordingDialer(uint16_t destination) : destination_(destination) {}
  // The dialer points back at this object, which therefore has to outlive the last dial.
  transport::StreamDialerPtr Dialer() {
    return std::make_shared<transport::FuncStreamDialer>(
        [this](Context ctx, std::string address) -> Task<Result<transport::StreamConnPtr>> {
          {
            // Guards the list between the loop's thread, which dials, and the test's, which reads.
            // The block ends the lock before the co_await, so it is not held while the coroutine
            // is suspended.
            std::lock_guard lock(mutex_);
            dialed_.push_back(address);
          }
          co_return co_await transport::TCPDialer().DialStream(ctx, "127.0.0.1:" + std::to_string(destination_));
        });
  }
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mutex_);
    return dialed_;
  }

 private:
  uint16_t destination_;
  std::mutex mutex_;
  std::vector<std::string> dialed_;
};

// Has two destinations on the fixture's loop: `echo_` returns what it gets and adds "bye" when its
// input ends, while `greeter_` sends "hello" and closes.
class SocksConnectTest : public MixedPortTest {
 protected:
  SocksConnectTest()
      : echo_(loop_.io(), TunnelOrigin::Mode::kEcho), greeter_(loop_.io(), TunnelOrigin::Mode::kGreetClose) {}

  TunnelOrigin echo_;
  TunnelOrigin greeter_;
};

TEST_F(SocksConnectTest, Socks5RelaysBothWaysAndKeepsReadingAfterClientHalfClose) {
  Start();
  BlockingClient client(port_);
  client.Send(kNoAuth);
  EXPECT_EQ(client.ReadExactly(2), kNoAuthChosen);
  client.Send(Socks5Request(1, echo_.Port()));
  std::string reply = client.ReadExactly(10);
  // Succeeded, naming the address the proxy dialed from.
  ASSERT_EQ(reply.substr(0, 8), Raw({5, 0, 0, 1, 127, 0, 0, 1}));
  // The port varies from run to run, so it is only checked not to be 0.
  EXPECT_NE(reply.substr(8), Raw({0, 0}));
  client.Send("ping");
  EXPECT_EQ(client.ReadExactly(4), "ping");
  client.Send("second");
  client.CloseWrite();
  // The "bye" comes only after the destination has seen the end of input. Reading it shows that
  // the half-close was passed on and that the other direction stayed open.
  EXPECT_EQ(client.ReadAll(), "secondbye");
}

TEST_F(SocksConnectTest, Socks4RelaysBothWays) {
  Start();
  BlockingClient client(port_);
  // SOCKS4 puts the port before the address and ends the user id with a zero byte. Its 8-byte
  // answer starts with 0, and 0x5A means granted.
  client.Send(Raw({4, 1}) + Port(echo_.Port()) + Raw({127, 0, 0, 1}) + "user" + Raw({0}));
  EXPECT_EQ(client.ReadExactly(8), Raw({0, 0x5A, 0, 0, 0, 0, 0, 0}));
  client.Send("ping");
  EXPECT_EQ(client.ReadExactly(4), "ping");
  client.CloseWrite();
  EXPECT_EQ(client.ReadAll(), "bye");
}

TEST_F(SocksConnectTest, TargetsAreDialedAsNamed) {
  RecordingDialer recording(echo_.Port());
  Start({}, nullptr, recording.Dialer());
  const std::string name = "echo.test";
  struct Case {
    std::string request;
    size_t reply_size;
    std::string dialed;
  } cases[] = {
      {kNoAuth + Raw({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}), 2 + 10, "10.1.2.3:80"},
      {kNoAuth + Raw({5, 1, 0, 3, 9}) + name + Raw({1, 187}), 2 + 10, "echo.test:443"},
      {kNoAuth + Raw({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), 2 + 10,
       "[2001:db8::1]:53"},
      {Raw({4, 1, 0, 80, 10, 1, 2, 3, 0}), 8, "10.1.2.3:80"},
      // SOCKS4a: the address 0.0.0.x says a host name follows the user id.
      {Raw({4, 1, 0, 80, 0, 0, 0, 9}) + "someone" + Raw({0}) + name + Raw({0}), 8, "echo.test:80"},
  };
  // Clients go one after another, each waiting for its echo, so the dials are recorded in the
  // order of the cases.
  for (const auto& c : cases) {
    BlockingClient client(port_);
    client.Send(c.request);
    std::string reply = client.ReadExactly(c.reply_size);
    // For SOCKS5, reply[1] is the chosen method, 0; for SOCKS4 it is the status, 0x5A. The size is
    // compared first so that a short reply is not indexed. The echoed "x" then shows that the
    // tunnel is open.
    EXPECT_TRUE(reply.size() == c.reply_size && (reply[1] == 0 || reply[1] == 0x5A)) << c.dialed;
    client.Send("x");
    EXPECT_EQ(client.ReadExactly(1), "x") << c.dialed;
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.dialed);
  EXPECT_EQ(recording.Dialed(), expected);
}

TEST_F(SocksConnectTest, BytesBehindTheRequestReachTheDestinationFirst) {
  Start();
  BlockingClient client(port_);
  client.Send(kNoAuth);
  ASSERT_EQ(client.ReadExactly(2), kNoAuthChosen);
  // The payload shares a write with the request, so the proxy may read it along with the head and
  // must still pass it on.
  client.Send(Socks5Request(1, echo_.Port()) + "early bytes");
  // A 10-byte reply and 11 bytes of echo; substr(10) drops the reply.
  EXPECT_EQ(client.ReadExactly(10 + 11).substr(10), "early bytes");
  EXPECT_EQ(echo_.FirstRead(), "early bytes");
}

TEST_F(SocksConnectTest, DestinationClosingFirstClosesTheTunnel) {
  Start();
  BlockingClient client(port_);
  client.Send(kNoAuth + Socks5Request(1, greeter_.Port()));
  // Method choice, reply and greeting arrive as one stream. The reply ends in a port that varies,
  // so only the start and the end are compared.
  std::string all = client.ReadAll();
  EXPECT_TRUE(all.starts_with(kNoAuthChosen + Raw({5, 0, 0}))) << all;
  EXPECT_TRUE(all.ends_with("hello")) << all;
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(SocksConnectTest, RefusedDialsAnswerWithTheirReplyCode) {
  Start();
  uint16_t closed = testing::ClosedPort();
  BlockingClient socks5(port_);
  socks5.Send(kNoAuth + Socks5Request(1, closed));
  // Code 5 is "connection refused", followed by an all-zero IPv4 address and port.
  EXPECT_EQ(socks5.ReadAll(), kNoAuthChosen + Raw({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(socks5.PeerClosed());
  BlockingClient socks4(port_);
  socks4.Send(Raw({4, 1}) + Port(closed) + Raw({127, 0, 0, 1, 0}));
  // SOCKS4 has no code for a refused connection, so the answer is the general rejection, 0x5B.
  EXPECT_EQ(socks4.ReadAll(), Raw({0, 0x5B, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(socks4.PeerClosed());
}

// Each malformed head gets what RFC 1928 answers it with, if anything, and
// the connection closes.
TEST_F(SocksConnectTest, MalformedHeadsCloseTheConnection) {
  Start();
  const uint16_t port = echo_.Port();
  // What follows the code in a failed SOCKS5 reply: the reserved byte, address type 1, then four
  // address and two port bytes, all zero.
  const std::string failure_tail = Raw({0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"no methods", Raw({5, 0}), Raw({5, 0xFF})},
      {"255 methods, none acceptable", Raw({5, 255}) + std::string(255, '\x02'), Raw({5, 0xFF})},
      {"request of another version", kNoAuth + Raw({4, 1, 0, 1, 127, 0, 0, 1}) + Port(port), kNoAuthChosen},
      {"reserved byte set", kNoAuth + Raw({5, 1, 1, 1, 127, 0, 0, 1}) + Port(port), kNoAuthChosen},
      {"BIND", kNoAuth + Socks5Request(2, port), kNoAuthChosen + Raw({5, 7}) + failure_tail},
      {"unknown command", kNoAuth + Socks5Request(9, port), kNoAuthChosen + Raw({5, 7}) + failure_tail},
      {"unknown address type", kNoAuth + Raw({5, 1, 0, 2, 127, 0, 0, 1}) + Port(port),
       kNoAuthChosen + Raw({5, 8}) + failure_tail},
      {"empty domain name", kNoAuth + Raw({5, 1, 0, 3, 0}) + Port(port), kNoAuthChosen},
      {"closed mid-greeting", Raw({5, 3, 0}), ""},
      {"closed mid-request", kNoAuth + Raw({5, 1, 0, 3, 20}) + "short", kNoAuthChosen},
      {"SOCKS4 BIND", Raw({4, 2}) + Port(port) + Raw({127, 0, 0, 1, 0}), Raw({0, 0x5B, 0, 0, 0, 0, 0, 0})},
      {"SOCKS4 user id too long", Raw({4, 1}) + Port(port) + Raw({127, 0, 0, 1}) + std::string(300, 'u') + Raw({0}),
       Raw({0, 0x5B, 0, 0, 0, 0, 0, 0})},
      {"SOCKS4a empty host name", Raw({4, 1}) + Port(port) + Raw({0, 0, 0, 1, 0, 0}), Raw({0, 0x5B, 0, 0, 0, 0, 0, 0})},
      {"SOCKS4 closed mid-request", Raw({4, 1}) + Port(port) + Raw({127, 0, 0, 1}) + "user",
       Raw({0, 0x5B, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    BlockingClient client(port_);
    client.Send(c.sent);
    // Ending the input lets the heads that were cut short fail on end of stream instead of waiting
    // for the head timeout.
    client.CloseWrite();
    EXPECT_EQ(client.ReadAll(), c.answer) << c.name;
    EXPECT_TRUE(client.PeerClosed()) << c.name;
  }
  // The cases aimed at a destination name the real echo port, so a head accepted by mistake would
  // show up as a connection here.
  EXPECT_EQ(echo_.Connections(), 0);
}

TEST_F(SocksConnectTest, AGreetingOfAllMethodsIsAccepted) {
  Start();
  std::string all_methods;
  // Writes 255 down to 2 and then 0 in place of 1: 255 methods, the most the count byte can
  // announce. The acceptable one comes last, so the proxy has to read the whole list to find it.
  for (int method = 255; method >= 1; --method) all_methods.push_back(static_cast<char>(method == 1 ? 0 : method));
  BlockingClient client(port_);
  client.Send(Raw({5, 255}) + all_methods + Socks5Request(1, echo_.Port()));
  EXPECT_EQ(client.ReadExactly(4), kNoAuthChosen + Raw({5, 0}));
}

TEST_F(SocksConnectTest, UnfinishedHeadsAreDroppedAfterTheHeadTimeout) {
  ServerOptions options;
  // All three clients stall before the first read below, each at a different stage, so their
  // timeouts run side by side.
  options.head_timeout = std::chrono::milliseconds(200);
  Start(options);
  BlockingClient greeting(port_);
  greeting.Send(Raw({5, 2, 0}));
  BlockingClient request(port_);
  request.Send(kNoAuth + Raw({5, 1, 0}));
  BlockingClient socks4(port_);
  socks4.Send(Raw({4, 1, 0, 80, 127, 0, 0, 1}) + "no end");
  // What a stalled client gets depends on how far it came: nothing during the greeting, the method
  // choice alone during a SOCKS5 request, and a rejection for SOCKS4.
  EXPECT_EQ(greeting.ReadAll(), "");
  EXPECT_TRUE(greeting.PeerClosed());
  EXPECT_EQ(request.ReadAll(), kNoAuthChosen);
  EXPECT_TRUE(request.PeerClosed());
  EXPECT_EQ(socks4.ReadAll(), Raw({0, 0x5B, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(socks4.PeerClosed());
}

TEST_F(SocksConnectTest, HttpIsServedOnTheSamePort) {
  Start();
  BlockingClient tunnel(port_);
  // The "ping" follows the head in the same write and has to reach the echo, as with a SOCKS
  // request.
  tunnel.Send("CONNECT 127.0.0.1:" + std::to_string(echo_.Port()) + " HTTP/1.1\r\n\r\nping");
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  EXPECT_EQ(tunnel.ReadExactly(established.size() + 4), established + "ping");
  BlockingClient plain(port_);
  // A bare path names no host to proxy to, so the handler answers 404 itself. "Connection: close"
  // makes the proxy end the stream, which is what ReadAll waits for.
  plain.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(plain.ReadAll().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

}  // namespace
}  // namespace corvane::socksproxy
