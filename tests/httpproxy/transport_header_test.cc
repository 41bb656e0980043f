// The chain a "Transport" header builds: bounded in size, and built over the
// proxy's own chain on both sides, its streams and its datagrams.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/provider_container.h"
#include "httpproxy/proxy_fixture.h"
#include "support/tunnel_clients.h"
#include "support/tunnel_origin.h"
#include "transport/adaptors.h"

namespace corvane::httpproxy {
namespace {

using testing::BlockingClient;
using testing::TunnelOrigin;

using testing::kEstablished;

std::string Parts(size_t count, const std::string& part) {
  std::string text = part;
  for (size_t i = 1; i < count; ++i) text += "|" + part;
  return text;
}

std::string ConnectWithTransport(const std::string& authority, const std::string& transport) {
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nTransport: {1}\r\nConnection: close\r\n\r\n", authority,
                     transport);
}

class HeaderBoundsTest : public ProxyFixture {
 protected:
  HeaderBoundsTest() : echo_(loop_.io(), TunnelOrigin::Mode::kEcho) { loop_.Start(); }
  TunnelOrigin echo_;
};

// A header of thousands of parts is refused before anything is built, saying
// which bound it broke, while a tunnel beside it carries on; one within the
// bounds is built.
TEST_F(HeaderBoundsTest, ChainsBeyondTheBoundsAreRefused) {
  const std::string echo = "127.0.0.1:" + std::to_string(echo_.Port());
  BlockingClient neighbour(proxy_port_);
  neighbour.Send(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\nbefore", echo));
  ASSERT_EQ(neighbour.ReadExactly(kEstablished.size() + 6), std::string(kEstablished) + "before");

  struct Case {
    std::string transport;
    std::string answer;  // status line, or the body of a 400
  } cases[] = {
      {Parts(16001, "tls"), "Invalid config in Transport header: config is 64003 bytes long, more than 4096\n"},
      {Parts(17, "override:"), "Invalid config in Transport header: config has 17 parts, more than 16\n"},
      {Parts(16, "override:"), "HTTP/1.1 200 Connection established"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport.substr(0, 40));
    BlockingClient client(proxy_port_);
    client.Send(ConnectWithTransport(echo, c.transport));
    std::string answer = c.answer.starts_with("HTTP/") ? client.ReadExactly(c.answer.size()) : client.ReadAll();
    if (c.answer.starts_with("HTTP/")) {
      EXPECT_EQ(answer, c.answer);
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << answer;
    }
  }

  neighbour.Send("after");
  EXPECT_EQ(neighbour.ReadExactly(5), "after");
}

// The proxy's datagram side: remembers where it was asked to send, and fails
// with a text that names a server of the access key.
class RecordingPacketDialer final : public transport::PacketDialer {
 public:
  Task<Result<transport::ConnectionPtr>> DialPacket(Context, std::string address) const override {
    std::lock_guard lock(mutex_);
    dialed_.push_back(address);
    co_return Fail(Error::New("no relay at 203.0.113.9:8388"));
  }
  std::vector<std::string> Dialed() const {
    std::lock_guard lock(mutex_);
    return dialed_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> dialed_;
};

class HeaderDatagramsTest : public ProxyFixture {
 protected:
  explicit HeaderDatagramsTest(
      std::shared_ptr<RecordingPacketDialer> datagrams = std::make_shared<RecordingPacketDialer>())
      : ProxyFixture(std::make_shared<transport::TCPDialer>(), datagrams), datagrams_(std::move(datagrams)) {
    loop_.Start();
  }
  std::shared_ptr<RecordingPacketDialer> datagrams_;
};

// The lookups of a `do53` part in the header leave through the proxy's own
// datagram side, never straight from this machine; what that side says of
// its servers stays hidden.
TEST_F(HeaderDatagramsTest, LookupsTravelTheProxysChain) {
  BlockingClient client(proxy_port_);
  client.Send(ConnectWithTransport("site.test:443", "do53:address=192.0.2.53"));
  std::string answer = client.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("\r\n\r\nFailed to connect to site.test:443: "), std::string::npos) << answer;
  EXPECT_NE(answer.find("base dial failed"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("203.0.113.9"), std::string::npos) << answer;
  EXPECT_EQ(datagrams_->Dialed(), (std::vector<std::string>{"192.0.2.53:53", "192.0.2.53:53"}));
}

class NoDatagramSideTest : public ProxyFixture {
 protected:
  NoDatagramSideTest()
      : ProxyFixture(std::make_shared<transport::TCPDialer>(),
                     config::NewDefaultProviders()->NewPacketDialer(Context::Background(), "split:2")),
        echo_(loop_.io(), TunnelOrigin::Mode::kEcho) {
    loop_.Start();
  }
  TunnelOrigin echo_;
};

// Over a key whose chain carries no datagrams, a part that needs them fails
// to build with the reason the key's chain gave; other parts build as ever.
TEST_F(NoDatagramSideTest, PartsThatNeedDatagramsFail) {
  {
    BlockingClient client(proxy_port_);
    client.Send(ConnectWithTransport("site.test:443", "do53:address=192.0.2.53"));
    std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nInvalid config in Transport header: config type 'split' is not registered\n"))
        << answer;
  }
  BlockingClient client(proxy_port_);
  client.Send(ConnectWithTransport("127.0.0.1:9", fmt::format("override:port={}", echo_.Port())));
  EXPECT_EQ(client.ReadExactly(kEstablished.size()), kEstablished);
}

}  // namespace
}  // namespace corvane::httpproxy
