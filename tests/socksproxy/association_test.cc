/*
 * Plays the client of the proxy's UDP associations: a control connection asks for a relay port,
 * datagrams go to that port, and the proxy's counters tell what was dropped. Associate() does the
 * handshake, and its result has to be kept, because the association ends with the control
 * connection inside it. The parameterised tests run over a listener-backed and a dialer-backed
 * packet side. The plain fixture tests cover a missing packet side, the limit on associations and
 * datagrams that are too large.
 */
#include <gtest/gtest.h>

#include <thread>

#include "integration/datagram_echo.h"
#include "socksproxy/mixed_port_fixture.h"
#include "transport/direct/udp.h"

namespace corvane::socksproxy {
namespace {

using testing::BlockingClient;

// The header of a datagram to or from 127.0.0.1:`port`.
std::string Header(uint16_t port, int fragment = 0) { return Raw({0, 0, fragment, 1, 127, 0, 0, 1}) + Port(port); }

// A UDP association opened by a control connection.
struct Opened {
  std::unique_ptr<BlockingClient> control;
  std::string reply;
  uint16_t relay_port = 0;
};

Opened Associate(uint16_t proxy_port, uint16_t client_port) {
  Opened opened;
  opened.control = std::make_unique<BlockingClient>(proxy_port);
  opened.control->Send(kNoAuth + Raw({5, 3, 0, 1, 0, 0, 0, 0}) + Port(client_port));
  opened.reply = opened.control->ReadExactly(2 + 10);
  if (opened.reply.size() == 12 && opened.reply.substr(2, 8) == Raw({5, 0, 0, 1, 127, 0, 0, 1})) {
    // The port is big-endian: bytes 4 and 210 make 4 * 256 + 210 = 1234. Going through uint8_t
    // keeps bytes of 128 and above from turning negative.
    opened.relay_port =
        static_cast<uint16_t>((static_cast<uint8_t>(opened.reply[10]) << 8) | static_cast<uint8_t>(opened.reply[11]));
  }
  return opened;
}

struct SideCase {
  const char* name;
  // A plain function pointer, so every test makes a packet side of its own instead of sharing one.
  PacketSidePtr (*make)();
};

// Lets GoogleTest print the case's name rather than the bytes of the struct.
void PrintTo(const SideCase& side, std::ostream* out) { *out << side.name; }

class AssociationTest : public MixedPortTest, public ::testing::WithParamInterface<SideCase> {
 protected:
  AssociationTest() : echo_(loop_.io()) {}
  uint16_t EchoPort() const { return static_cast<uint16_t>(std::stoi(echo_.Address().substr(10))); }

  testing::UDPEcho echo_;
};

TEST_P(AssociationTest, RelaysDatagramsAndNamesTheirSource) {
  Start({}, GetParam().make());
  UDPClient client;
  Opened opened = Associate(port_, 0);
  ASSERT_NE(opened.relay_port, 0) << "reply: " << opened.reply.size() << " bytes";
  // One datagram is under way at a time, so each answer must belong to the one just sent. The
  // answer's header names the echo as its source, hence the same header both ways.
  for (size_t i = 0; i < 200; ++i) {
    std::string payload = testing::EchoDatagram(i);
    client.SendTo("127.0.0.1", opened.relay_port, Header(EchoPort()) + payload);
    auto answer = client.Receive();
    ASSERT_TRUE(answer.has_value()) << "datagram " << i;
    EXPECT_EQ(*answer, Header(EchoPort()) + payload) << "datagram " << i;
  }
  EXPECT_EQ(Stats().dropped_datagrams, 0u);
}

// Strangers, fragments and broken headers are dropped and counted; the
// association goes on.
TEST_P(AssociationTest, DropsWhatItMustNotRelay) {
  Start({}, GetParam().make());
  UDPClient client;
  UDPClient other_port;
  UDPClient other_address("127.0.0.2");
  // With the client's port named in the request, a datagram from another port is foreign even when
  // it arrives first.
  Opened opened = Associate(port_, client.LocalPort());
  ASSERT_NE(opened.relay_port, 0);
  const std::string good = Header(EchoPort()) + "good";
  other_port.SendTo("127.0.0.1", opened.relay_port, good);
  other_address.SendTo("127.0.0.1", opened.relay_port, good);
  client.SendTo("127.0.0.1", opened.relay_port, Header(EchoPort(), 1) + "fragment");
  client.SendTo("127.0.0.1", opened.relay_port, Raw({0, 0, 0, 1, 127, 0}));
  client.SendTo("127.0.0.1", opened.relay_port, Raw({0, 0}));
  client.SendTo("127.0.0.1", opened.relay_port, Raw({0, 0, 0, 2, 127, 0, 0, 1}) + Port(EchoPort()) + "type");
  client.SendTo("127.0.0.1", opened.relay_port, good);
  // The relay takes the client's datagrams in order: by the time the good
  // one has come back, the others were all dealt with.
  EXPECT_EQ(client.Receive(), good);
  // Two strangers, one fragment, two headers cut short and one address type, 2, that SOCKS5 does
  // not define.
  EXPECT_EQ(Stats().dropped_datagrams, 6u);
  EXPECT_EQ(client.Pending(), std::nullopt);
  EXPECT_EQ(other_port.Pending(), std::nullopt);
  EXPECT_EQ(other_address.Pending(), std::nullopt);
}

TEST_P(AssociationTest, EndsWithItsControlConnectionAndLetsGoOfItsSockets) {
  Start({}, GetParam().make());
  // Counted after Start(), so the proxy's own listening socket is part of the baseline.
  size_t before = OpenSockets();
  {
    UDPClient client;
    Opened opened = Associate(port_, 0);
    ASSERT_NE(opened.relay_port, 0);
    client.SendTo("127.0.0.1", opened.relay_port, Header(EchoPort()) + "x");
    ASSERT_TRUE(client.Receive().has_value());
    EXPECT_EQ(Stats().associations, 1u);
  }
  // Leaving the block closed the client's ends, but the proxy notices on its own thread some time
  // later. Poll for both conditions, and let the checks below report whatever is left at the
  // deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((OpenSockets() > before || Stats().associations > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenSockets(), before);
  EXPECT_EQ(Stats().associations, 0u);
}

TEST_P(AssociationTest, EndsWhenIdle) {
  ServerOptions options;
  options.association.idle_timeout = std::chrono::milliseconds(200);
  Start(options, GetParam().make());
  Opened opened = Associate(port_, 0);
  ASSERT_NE(opened.relay_port, 0);
  // No datagram is sent, so the 200 ms idle limit is what ends the association and with it the
  // control connection.
  EXPECT_EQ(opened.control->ReadAll(), "");
  EXPECT_TRUE(opened.control->PeerClosed());
}

INSTANTIATE_TEST_SUITE_P(
    Sides, AssociationTest,
    ::testing::Values(SideCase{"listener",
                               [] { return NewListenerPacketSide(std::make_shared<transport::UDPListener>()); }},
                      SideCase{"dialer", [] { return NewDialerPacketSide(std::make_shared<transport::UDPDialer>()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Start() without arguments leaves the packet side null. The request is then answered with 7,
// command not supported, and the control connection closes.
TEST_F(MixedPortTest, UdpAssociateWithoutAPacketSideIsNotSupported) {
  Start();
  Opened opened = Associate(port_, 0);
  EXPECT_EQ(opened.reply, kNoAuthChosen + Raw({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(opened.control->ReadAll(), "");
  EXPECT_TRUE(opened.control->PeerClosed());
}

TEST_F(MixedPortTest, AssociationsAreBoundedInNumber) {
  ServerOptions options;
  options.max_associations = 1;
  Start(options, NewDialerPacketSide(std::make_shared<transport::UDPDialer>()));
  // Held by pointer so that reset() can end this association in the middle of the test.
  auto first = std::make_unique<Opened>(Associate(port_, 0));
  ASSERT_NE(first->relay_port, 0);
  Opened refused = Associate(port_, 0);
  // Code 1 is SOCKS5's general failure; going over the limit has no code of its own.
  EXPECT_EQ(refused.reply, kNoAuthChosen + Raw({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  first.reset();
  // The place is free only once the proxy has ended the first association. Asking again before
  // that could be refused, so wait for the count to reach 0.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Stats().associations > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Associate(port_, 0).relay_port, 0);
}

// A chain that carries nothing larger than 100 bytes, as a Shadowsocks
// datagram carries nothing larger than its buffer.
class SmallChain final : public PacketSide {
 public:
  // The answer sink is ignored, so nothing comes back to the client and the test has to watch the
  // counters instead.
  Task<Result<std::shared_ptr<ChainPackets>>> Open(Context, AnswerSink) const override {
    struct Packets final : ChainPackets {
      Task<Error> Send(ConstBytes payload, const transport::NetAddrPtr&) override {
        co_return payload.size() > 100 ? ErrShortBuffer() : Error();
      }
      void Close() override {}
    };
    co_return std::make_shared<Packets>();
  }
};

TEST_F(MixedPortTest, DatagramsTooLargeAreDroppedAndCounted) {
  Start({}, std::make_shared<SmallChain>(), std::make_shared<transport::TCPDialer>(), "::1");
  Opened opened;
  {
    // The fixture's client connects over IPv4; this association is over IPv6,
    // where a datagram may exceed what IPv4 carries.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port_);
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = kNoAuth + Raw({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The method choice takes 2 bytes and an IPv6 reply 4 + 16 + 2 = 22, which puts the relay's
    // port at offsets 22 and 23.
    std::string reply(2 + 22, '\0');
    size_t got = 0;
    // TCP may hand over the reply in pieces, so read until all 24 bytes are there.
    while (got < reply.size()) {
      ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ASSERT_EQ(reply.substr(2, 4), Raw({5, 0, 0, 4}));
    uint16_t relay = static_cast<uint16_t>((static_cast<uint8_t>(reply[22]) << 8) | static_cast<uint8_t>(reply[23]));
    UDPClient client("::1");
    // 101 bytes is one more than the chain takes.
    client.SendTo("::1", relay, Header(9) + std::string(101, 'a'));
    // One more than the 65507 bytes that UDP over IPv4 carries (65535 - 20 - 8). With its 10-byte
    // header this datagram is 65518 bytes, still within the 65527 of UDP over IPv6, so the client
    // can send it.
    client.SendTo("::1", relay, Header(9) + std::string(65508, 'b'));
    // Exactly at the chain's limit, so this one must not add to the count.
    client.SendTo("::1", relay, Header(9) + std::string(100, 'c'));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Stats().dropped_datagrams < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Stats().dropped_datagrams, 2u);
    // Drops must not end the association.
    EXPECT_EQ(Stats().associations, 1u);
    ::close(fd);
  }
}

}  // namespace
}  // namespace corvane::socksproxy
