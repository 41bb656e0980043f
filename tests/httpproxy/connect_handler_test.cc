#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/await_context.h"
#include "httpproxy/proxy_fixture.h"
#include "support/process.h"
#include "support/tunnel_clients.h"
#include "support/tunnel_origin.h"

namespace corvane::httpproxy {
namespace {

using testing::BlockingClient;
using testing::TunnelOrigin;

using testing::kEstablished;

// Tunnels to raw destinations served on the proxy's loop thread.
class ConnectTest : public ProxyFixture {
 protected:
  ConnectTest()
      : echo_(loop_.io(), TunnelOrigin::Mode::kEcho),
        greeter_(loop_.io(), TunnelOrigin::Mode::kGreetClose),
        http_origin_(loop_.io(), TunnelOrigin::Mode::kHttp),
        silent_(loop_.io(), TunnelOrigin::Mode::kSilent) {
    loop_.Start();
  }

  // A CONNECT head for 127.0.0.1:`port` without its closing blank line.
  static std::string ConnectHead(uint16_t port, std::string_view extra_fields = "") {
    std::string authority = "127.0.0.1:" + std::to_string(port);
    return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n{}", authority, authority, extra_fields);
  }
  static std::string Connect(uint16_t port, std::string_view extra_fields = "") {
    return ConnectHead(port, extra_fields) + "\r\n";
  }

  TunnelOrigin echo_;
  TunnelOrigin greeter_;
  TunnelOrigin http_origin_;
  TunnelOrigin silent_;
};

TEST_F(ConnectTest, RelaysBothWaysAndKeepsReadingAfterClientHalfClose) {
  BlockingClient client(proxy_port_);
  client.Send(Connect(echo_.Port()));
  EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
  client.Send("ping");
  EXPECT_EQ(client.ReadExactly(4), "ping");
  client.Send("second");
  client.CloseWrite();
  // The destination sees end of stream, still answers, and only then closes.
  EXPECT_EQ(client.ReadAll(), "secondbye");
}

TEST_F(ConnectTest, BytesBehindTheHeadReachTheDestinationFirst) {
  BlockingClient client(proxy_port_);
  client.Send(Connect(echo_.Port()) + "early bytes");
  EXPECT_EQ(client.ReadExactly(kEstablished.size() + 11), std::string(kEstablished) + "early bytes");
  EXPECT_EQ(echo_.FirstRead(), "early bytes");
}

TEST_F(ConnectTest, DestinationClosingFirstClosesTheTunnel) {
  BlockingClient client(proxy_port_);
  client.Send(Connect(greeter_.Port()));
  EXPECT_EQ(client.ReadAll(), std::string(kEstablished) + "hello");
}

// Sockets this process holds open (spare splice pipes are not connections).
size_t OpenSockets() {
  size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

TEST_F(ConnectTest, ClientResetClosesTheTunnelToASilentDestination) {
  size_t before = OpenSockets();
  BlockingClient client(proxy_port_);
  client.Send(Connect(silent_.Port()));
  ASSERT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
  client.Send("data");
  client.Reset();
  ASSERT_TRUE(silent_.WaitForEnded(1, std::chrono::seconds(10)));
  // The destination never answers or closes; the proxy must still let go of
  // both connections (the origin keeps its own end open).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (OpenSockets() > before + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenSockets(), before + 1);
}

TEST_F(ConnectTest, FailuresAnswerWithPlainText) {
  uint16_t closed = testing::ClosedPort();
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n", "HTTP/1.1 400 Bad Request",
       "Authority \"example.com\" is not a valid host:port\n"},
      {"CONNECT example.com: HTTP/1.1\r\nHost: example.com:\r\n", "HTTP/1.1 400 Bad Request",
       "Port number must be specified\n"},
      {ConnectHead(echo_.Port(), "Transport: nosuch:1\r\n"), "HTTP/1.1 400 Bad Request",
       "Invalid config in Transport header: config type 'nosuch' is not registered\n"},
      // The chain's own error (connection refused, with the address) stays hidden.
      {ConnectHead(closed), "HTTP/1.1 503 Service Unavailable",
       fmt::format("Failed to connect to 127.0.0.1:{}: base dial failed\n", closed)},
  };
  for (const auto& c : cases) {
    BlockingClient client(proxy_port_);
    client.Send(c.request + "Connection: close\r\n\r\n");
    std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
}

TEST_F(ConnectTest, TransportHeaderAddsLayersToOneTunnelOnly) {
  uint16_t closed = testing::ClosedPort();
  {
    BlockingClient client(proxy_port_);
    client.Send(Connect(closed, fmt::format("Transport: override:port={}\r\n", echo_.Port())));
    EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
    client.Send("via override");
    EXPECT_EQ(client.ReadExactly(12), "via override");
  }
  BlockingClient client(proxy_port_);
  client.Send(Connect(closed, "Connection: close\r\n"));
  EXPECT_TRUE(client.ReadAll().starts_with("HTTP/1.1 503 ")) << "the next tunnel must not keep the layer";
}

TEST_F(ConnectTest, CurlTunnelsThroughTheProxy) {
  auto outcome =
      testing::RunProcess({"/usr/bin/curl", "-sS", "-p", "-x", fmt::format("http://127.0.0.1:{}", proxy_port_),
                           fmt::format("http://127.0.0.1:{}/", http_origin_.Port())},
                          std::chrono::seconds(20));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "hello");
}

// A chain whose dial never completes on its own; counts the dials begun and
// the dials the proxy gave up.
class HangingDialer : public transport::StreamDialer {
 public:
  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string) const override {
    Count(started_);
    co_await WaitDone(ctx);
    Count(abandoned_);
    co_return Fail(ctx.Err());
  }
  bool WaitStarted(int count) const { return WaitFor(started_, count); }
  bool WaitAbandoned(int count) const { return WaitFor(abandoned_, count); }

 private:
  void Count(int& counter) const {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  bool WaitFor(const int& counter, int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return counter >= count; });
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int started_ = 0;
  mutable int abandoned_ = 0;
};

class ConnectDialTest : public ProxyFixture {
 protected:
  explicit ConnectDialTest(std::shared_ptr<HangingDialer> dialer = std::make_shared<HangingDialer>())
      : ProxyFixture(dialer), dialer_(std::move(dialer)) {
    loop_.Start();
  }
  std::shared_ptr<HangingDialer> dialer_;
};

TEST_F(ConnectDialTest, AClientThatLeavesDuringTheDialEndsIt) {
  int dials = 0;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    ++dials;
    {
      BlockingClient client(proxy_port_);
      client.Send("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
      ASSERT_TRUE(dialer_->WaitStarted(dials));
      if (reset) client.Reset();
    }
    EXPECT_TRUE(dialer_->WaitAbandoned(dials));
  }
}

}  // namespace
}  // namespace corvane::httpproxy
