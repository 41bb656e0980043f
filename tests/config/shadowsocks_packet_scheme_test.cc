#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/provider_container.h"
#include "support/run_task.h"
#include "transport/address/address.h"
#include "transport/direct/udp.h"

namespace corvane::config {
namespace {

using testing::RunTask;

// The `ss` packet dialer and listener reach the key's server through the
// packet dialer of the part before; datagrams take fully random salts even
// when the key sets a prefix for streams.
class ShadowsocksPacketSchemeTest : public ::testing::Test {
 protected:
  ShadowsocksPacketSchemeTest() {
    server_ = *RunTask(io_, transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
    server_->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  }

  std::string Key() const {
    return "ss://chacha20-ietf-poly1305:pw@" + server_->LocalAddr()->String() + "?prefix=%16%03%01";
  }

  // The salt of the next datagram the server receives.
  std::vector<uint8_t> ReceivedSalt() {
    std::vector<uint8_t> buffer(2048);
    transport::PacketReadResult read = RunTask(io_, server_->ReadFrom(buffer));
    EXPECT_FALSE(read.err) << read.err.Message();
    EXPECT_GE(read.n, 32u);
    buffer.resize(std::min<size_t>(read.n, 32));
    return buffer;
  }

  asio::io_context io_;
  ProviderContainerPtr providers_ = NewDefaultProviders();
  transport::PacketConnectionPtr server_;
};

TEST_F(ShadowsocksPacketSchemeTest, DatagramSaltsIgnoreThePrefix) {
  const std::vector<uint8_t> prefix = {0x16, 0x03, 0x01};
  auto starts_with_prefix = [&](const std::vector<uint8_t>& salt) {
    return std::equal(prefix.begin(), prefix.end(), salt.begin());
  };

  auto dialer = providers_->NewPacketDialer(Context::Background(), Key());
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto conn = RunTask(io_, (*dialer)->DialPacket(Context::Background(), "192.0.2.7:53"));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  for (int i = 0; i < 2; ++i) {
    RunTask(io_, (*conn)->Write(ConstBytes(prefix)));
    EXPECT_FALSE(starts_with_prefix(ReceivedSalt()));
  }

  auto listener = providers_->NewPacketListener(Context::Background(), Key());
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto socket = RunTask(io_, (*listener)->ListenPacket(Context::Background()));
  ASSERT_TRUE(socket.has_value()) << socket.error().Message();
  auto target = transport::MakeNetAddr("udp", "192.0.2.7:53");
  RunTask(io_, (*socket)->WriteTo(ConstBytes(prefix), *target));
  EXPECT_FALSE(starts_with_prefix(ReceivedSalt()));
}

// The base is built first, so its fault is the one reported; a bad key is
// reported as the key parser says.
TEST_F(ShadowsocksPacketSchemeTest, BuildErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      // split makes streams only: there is no packet base to build on.
      {"split:1|ss://chacha20-ietf-poly1305:pw@h:1", "config type 'split' is not registered"},
      {"ss://MTkyLjE2OC4xMDAuMTo4ODg4", "invalid user info"},
      {"override:colour=red|ss://MTkyLjE2OC4xMDAuMTo4ODg4", "unsupported option colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = providers_->NewPacketDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer.has_value());
    auto listener = providers_->NewPacketListener(Context::Background(), c.text);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().Message(), dialer.error().Message());
    EXPECT_EQ(dialer.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace corvane::config
