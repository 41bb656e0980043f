// Datagrams through danted's UDP relay (UDP ASSOCIATE without
// authentication) to a UDP echo server on loopback, through the `socks5`
// packet dialer and listener; closing the packet connection ends the
// association on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/provider_container.h"
#include "datagram_echo.h"
#include "peers/danted.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/address/address.h"
#include "transport/direct/udp.h"

namespace corvane::testing {
namespace {

// The default providers over direct bases, the packet base writing down the
// relay addresses it dials.
class SOCKS5UDPInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_PEER(kDantedPath);
    ASSERT_TRUE(danted_.Ready()) << danted_.Output();
    providers_->PacketDialers.BaseInstance = std::make_shared<transport::FuncPacketDialer>(
        [this](Context ctx, std::string address) -> Task<Result<transport::ConnectionPtr>> {
          relays_.push_back(address);
          co_return co_await transport::UDPDialer().DialPacket(std::move(ctx), std::move(address));
        });
  }

  std::string Key() const { return "socks5://127.0.0.1:" + std::to_string(danted_.Port()); }

  // Whether the server has closed every connection on its SOCKS port, the
  // control connection of an association included: none is established,
  // and none that we ended waits for the server's close. It may take the
  // server a moment, so this looks again for up to 10 s.
  bool ServerClosedItsConnections() const {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (ServerHeldConnections() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int ServerHeldConnections() const {
    constexpr std::string_view kEstablished = "01", kCloseWait = "08";
    const std::string local = fmt::format("0100007F:{:04X}", danted_.Port());
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    int held = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state;
      fields >> slot >> local_address >> remote_address >> state;
      if (local_address == local && (state == kEstablished || state == kCloseWait)) ++held;
    }
    return held;
  }

  asio::io_context io_;
  Danted danted_;
  UDPEcho echo_{io_};
  config::ProviderContainerPtr providers_ = config::NewDefaultProviders();
  std::vector<std::string> relays_;
};

TEST_F(SOCKS5UDPInterop, DatagramsComeBackWholeUntilClosed) {
  auto dialer = providers_->NewPacketDialer(Context::Background(), Key());
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto conn = RunTask(io_, (*dialer)->DialPacket(Context::Background(), echo_.Address()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_EQ(relays_.size(), 1u);

  size_t intact = RunTask(io_, EchoRoundTrips(**conn, 1000), std::chrono::seconds(120));
  EXPECT_EQ(intact, 1000u) << danted_.Output();

  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(ServerClosedItsConnections()) << "the association outlived its packet connection";
}

// The listener's socket names each reply's sender.
TEST_F(SOCKS5UDPInterop, ListenerSeesTheSender) {
  auto listener = providers_->NewPacketListener(Context::Background(), Key());
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto socket = RunTask(io_, (*listener)->ListenPacket(Context::Background()));
  ASSERT_TRUE(socket.has_value()) << socket.error().Message();
  auto echo = *transport::MakeNetAddr("udp", echo_.Address());
  (*socket)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  IoResult sent = RunTask(io_, (*socket)->WriteTo(ConstBytes(reinterpret_cast<const uint8_t*>("ping"), 4), echo));
  ASSERT_FALSE(sent.err) << sent.err.Message();
  std::vector<uint8_t> buffer(64);
  transport::PacketReadResult read = RunTask(io_, (*socket)->ReadFrom(buffer));
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(read.n)), "ping");
  ASSERT_NE(read.from, nullptr);
  EXPECT_EQ(read.from->String(), echo_.Address());
  EXPECT_FALSE((*socket)->Close());
}

// Which chains with a socks5 part give a packet dialer: the part takes its
// control connections from the stream dialer and its relay datagrams from
// the packet dialer built from the parts before it, so every part before it
// needs a packet side. Each working chain carries datagrams to the echo
// server and back.
TEST_F(SOCKS5UDPInterop, Chains) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  SsServer ss("chacha20-ietf-poly1305", "chain password", {"-u"});
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  const std::string ssKey = SIP002Key("chacha20-ietf-poly1305", "chain password", ss.Port());
  struct Case {
    std::string chain;
    std::string error;  // empty: datagrams go through
  } cases[] = {
      {Key(), ""},
      // Control connection and relay datagrams both through ss-server.
      {ssKey + "|" + Key(), ""},
      // Datagrams to ss-server through the SOCKS5 relay.
      {Key() + "|" + ssKey, ""},
      // Parts that shape streams only have no packet side to build on.
      {"split:2|" + Key(), "config type 'split' is not registered"},
      {"tlsfrag:5|" + Key(), "config type 'tlsfrag' is not registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    auto dialer = providers_->NewPacketDialer(Context::Background(), c.chain);
    if (!c.error.empty()) {
      ASSERT_FALSE(dialer.has_value());
      EXPECT_EQ(dialer.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    auto conn = RunTask(io_, (*dialer)->DialPacket(Context::Background(), echo_.Address()));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(RunTask(io_, EchoRoundTrips(**conn, 20)), 20u) << danted_.Output() << ss.Output();
    (*conn)->Close();
  }
}

}  // namespace
}  // namespace corvane::testing
