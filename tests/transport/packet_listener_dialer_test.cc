/*
 * Tests a dialer that makes a connection to one peer out of an unconnected packet socket, using
 * real UDP sockets on loopback. The fixture's listener opens the dialer's sockets, counts the
 * requests and can be told to fail, while Socket supplies independent sockets that play the peer
 * or a stranger. Datagrams travel from those sockets to the connection's local address, and the
 * tests look at what the connection lets through, where its writes go, and what closing or failing
 * does.
 */
#include "transport/packet_listener_dialer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "transport/address/address.h"
#include "transport/direct/udp.h"

namespace corvane::transport {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::RunTask;

// Counts the sockets it opens, all on loopback.
class CountingListener final : public PacketListener {
 public:
  // The request is counted before the failure check, so `opened` stays at 0 only if the dialer
  // never asked for a socket.
  Task<Result<PacketConnectionPtr>> ListenPacket(Context ctx) const override {
    ++opened;
    if (failure) co_return Fail(failure);
    co_return co_await UDPListener("127.0.0.1:0").ListenPacket(std::move(ctx));
  }
  // Mutable because ListenPacket is const.
  mutable int opened = 0;
  Error failure;
};

class PacketListenerDialerTest : public ::testing::Test {
 protected:
  // A failure is recorded here, but the test goes on with a null socket, since a function that
  // returns a value can't use ASSERT.
  PacketConnectionPtr Socket() {
    auto socket = RunTask(io_, UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
    EXPECT_TRUE(socket.has_value());
    return socket.value_or(nullptr);
  }

  Result<ConnectionPtr> Dial(const std::string& address) {
    return RunTask(io_, dialer_.DialPacket(Context::Background(), address));
  }

  void SendFrom(const PacketConnectionPtr& from, const ConnectionPtr& to, std::string_view datagram) {
    auto local = MakeNetAddr("udp", to->LocalAddr()->String());
    ASSERT_TRUE(local.has_value());
    IoResult sent = RunTask(io_, from->WriteTo(AsBytes(datagram), *local));
    ASSERT_FALSE(sent.err) << sent.err.Message();
  }

  asio::io_context io_;
  std::shared_ptr<CountingListener> listener_ = std::make_shared<CountingListener>();
  // Declared after `listener_`, from which it is initialized; members are built in declaration
  // order.
  PacketListenerDialer dialer_{listener_};
};

// Only the peer's datagrams come through: another port on the same address,
// or another address, is someone else.
TEST_F(PacketListenerDialerTest, ReadsOnlyThePeersDatagrams) {
  PacketConnectionPtr peer = Socket();
  PacketConnectionPtr stranger = Socket();
  auto conn = Dial(peer->LocalAddr()->String());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();

  // The stranger sends first, so without the filter the single Read below would most likely return
  // its text instead of "hello".
  SendFrom(stranger, *conn, "not for you");
  SendFrom(peer, *conn, "hello");
  std::array<uint8_t, 64> buffer{};
  IoResult read = RunTask(io_, (*conn)->Read(buffer));
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), "hello");

  // Writes go to the peer.
  IoResult written = RunTask(io_, (*conn)->Write(AsBytes("back")));
  EXPECT_EQ(written.n, 4u);
  PacketReadResult answer = RunTask(io_, peer->ReadFrom(buffer));
  EXPECT_EQ(AsString(ConstBytes(buffer.data(), answer.n)), "back");
  EXPECT_EQ(answer.from->String(), (*conn)->LocalAddr()->String());
  EXPECT_EQ((*conn)->RemoteAddr()->String(), peer->LocalAddr()->String());
}

// With only strangers sending, a read ends at its deadline. A peer named by
// host name is never matched by the address its datagrams come from.
TEST_F(PacketListenerDialerTest, StrangersAloneLeadToTheDeadline) {
  PacketConnectionPtr peer = Socket();
  const std::string port = std::to_string(dynamic_cast<const IPNetAddr&>(*peer->LocalAddr()).Port());
  // The first peer address has the right IP but another port. The second has the sender's own port
  // but a host name, which is not equal to the numeric source address.
  for (const std::string& peer_address : {std::string("127.0.0.1:1"), "localhost:" + port}) {
    SCOPED_TRACE(peer_address);
    auto conn = Dial(peer_address);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    SendFrom(peer, *conn, "from elsewhere");
    (*conn)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    std::array<uint8_t, 64> buffer{};
    IoResult read = RunTask(io_, (*conn)->Read(buffer));
    EXPECT_TRUE(Is(read.err, ErrTimeout())) << read.err.Message();
    EXPECT_EQ(read.n, 0u);
  }
}

TEST_F(PacketListenerDialerTest, EachDialHasItsOwnSocketAndClosesIt) {
  auto first = Dial("127.0.0.1:9");
  auto second = Dial("127.0.0.1:9");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(listener_->opened, 2);
  EXPECT_NE((*first)->LocalAddr()->String(), (*second)->LocalAddr()->String());

  // Reaches the socket beneath the connection before closing, so the read afterwards can show that
  // Close went through to it and did not just mark the wrapper.
  auto& bound = dynamic_cast<boundPacketConn&>(**first);
  EXPECT_FALSE((*first)->Close());
  std::array<uint8_t, 8> buffer{};
  PacketReadResult after = RunTask(io_, bound.PacketConn()->ReadFrom(buffer));
  EXPECT_TRUE(Is(after.err, ErrClosed())) << after.err.Message();
  // The other socket is untouched.
  EXPECT_FALSE((*second)->Close());
}

TEST_F(PacketListenerDialerTest, Failures) {
  // A bad address is reported with the address parser's own message, and before any socket is
  // requested, so there is none to clean up.
  auto no_port = Dial("127.0.0.1");
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Message(), MakeNetAddr("udp", "127.0.0.1").error().Message());
  EXPECT_EQ(listener_->opened, 0);

  listener_->failure = Error::New("no sockets left");
  auto refused = Dial("127.0.0.1:9");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "could not create PacketConn: no sockets left");
  // The added prefix wraps the listener's error rather than replacing it, so callers can still
  // match the cause.
  EXPECT_TRUE(Is(refused.error(), listener_->failure));
}

}  // namespace
}  // namespace corvane::transport
