/*
 * Checks UDP dialing and listening over real loopback sockets: binding, datagram exchange, refused
 * destinations, interrupted reads and error reporting. The fixture owns the io_context and one
 * receive buffer that the reads of a test share. Tests open sockets through Listen and Dial, which
 * record a failure and hand back null, then drive coroutines on that io_context with RunTask.
 * Listeners leave the port to the system, so a test first asks a listener for its real port and
 * builds the dial address from it.
 */
#include "transport/direct/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/post.hpp>
#include <string>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "transport/address/address.h"

namespace corvane::transport {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::kLoopbackLimit;
using corvane::testing::RunTask;

// Gives 0 after recording a failure when the address is null or not an IPNetAddr; the cast of a
// null pointer is itself null, so both cases take the same path. A bound socket has a nonzero
// port, so 0 can't be mistaken for a real one.
uint16_t PortOf(const NetAddrPtr& addr) {
  const auto* ip_addr = dynamic_cast<const IPNetAddr*>(addr.get());
  EXPECT_NE(ip_addr, nullptr) << (addr ? addr->String() : "no address");
  return ip_addr ? ip_addr->Port() : 0;
}

class UDPTest : public ::testing::Test {
 protected:
  // ASSERT macros need a void function, so a failed listen is recorded with EXPECT and turned into
  // null. Callers must check for null before using the result.
  PacketConnectionPtr Listen(std::string address) {
    auto listened = RunTask(io, UDPListener(std::move(address)).ListenPacket(Context::Background()), kLoopbackLimit);
    EXPECT_TRUE(listened.has_value()) << listened.error().Message();
    return listened.value_or(nullptr);
  }

  ConnectionPtr Dial(const std::string& address) {
    auto dialed = RunTask(io, UDPDialer().DialPacket(Context::Background(), address), kLoopbackLimit);
    EXPECT_TRUE(dialed.has_value()) << dialed.error().Message();
    return dialed.value_or(nullptr);
  }

  // As a fixture member it outlives the connections held as locals in the test bodies.
  asio::io_context io;
  // Overwritten by each read, so a test has to compare the received bytes before it reads again,
  // and only the first n of them.
  std::array<uint8_t, 1500> buffer{};
};

TEST_F(UDPTest, ListenerWithoutAddressBindsAnEphemeralPort) {
  PacketConnectionPtr listener = Listen("");
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->LocalAddr()->Network(), "udp");
  EXPECT_NE(PortOf(listener->LocalAddr()), 0);
  // Each listen gets a port of its own.
  PacketConnectionPtr other = Listen("");
  ASSERT_NE(other, nullptr);
  // Both listeners are still open here, so the system can't give the second one the first one's
  // port.
  EXPECT_NE(PortOf(other->LocalAddr()), PortOf(listener->LocalAddr()));
}

TEST_F(UDPTest, ListenerBindsTheGivenAddress) {
  PacketConnectionPtr listener = Listen("127.0.0.1:0");
  ASSERT_NE(listener, nullptr);
  // Held in a variable because `local` below is a plain pointer into it.
  NetAddrPtr local_addr = listener->LocalAddr();
  const auto* local = dynamic_cast<const IPNetAddr*>(local_addr.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->IP(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(local->Port(), 0);
}

TEST_F(UDPTest, DialerAndListenerExchangeDatagrams) {
  for (const char* listen_address : {"", "127.0.0.1:0"}) {
    SCOPED_TRACE(*listen_address ? listen_address : "all local addresses");
    PacketConnectionPtr listener = Listen(listen_address);
    ASSERT_NE(listener, nullptr);
    // A listener on all local addresses has no single address to dial, so only its port is taken
    // and paired with the loopback IP.
    std::string listener_address = "127.0.0.1:" + std::to_string(PortOf(listener->LocalAddr()));
    ConnectionPtr conn = Dial(listener_address);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->RemoteAddr()->String(), listener_address);
    EXPECT_EQ(conn->LocalAddr()->Network(), "udp");

    // The lambda is a temporary that the coroutine refers to through its captures. It lives until
    // the end of this full expression, so RunTask has to finish the task before it returns.
    RunTask(
        io,
        [&]() -> Task<void> {
          // Each write is one datagram, and each read returns exactly one.
          EXPECT_EQ((co_await conn->Write(AsBytes("one"))).n, 3u);
          // Two writes of different lengths go out before the first read: if they were merged,
          // that read would return 7 bytes instead of 3.
          EXPECT_EQ((co_await conn->Write(AsBytes("two!"))).n, 4u);
          PacketReadResult first = co_await listener->ReadFrom(buffer);
          EXPECT_FALSE(first.err) << first.err.Message();
          EXPECT_EQ(AsString(ConstBytes(buffer.data(), first.n)), "one");
          PacketReadResult second = co_await listener->ReadFrom(buffer);
          EXPECT_EQ(AsString(ConstBytes(buffer.data(), second.n)), "two!");

          // The sender is reported the way the sender sees itself, so it can be
          // compared with an address made from text.
          if (first.from == nullptr) {
            // An ASSERT macro would expand to a plain return, which a coroutine doesn't allow,
            // hence the recorded failure and co_return.
            ADD_FAILURE() << "no sender reported";
            co_return;
          }
          EXPECT_EQ(first.from->Network(), "udp");
          EXPECT_EQ(first.from->String(), conn->LocalAddr()->String());

          // Replies reach the dialer both at the reported sender and at an
          // address made from its text.
          EXPECT_FALSE((co_await listener->WriteTo(AsBytes("reply"), first.from)).err);
          IoResult reply = co_await conn->Read(buffer);
          EXPECT_FALSE(reply.err) << reply.err.Message();
          EXPECT_EQ(AsString(ConstBytes(buffer.data(), reply.n)), "reply");

          auto parsed = MakeNetAddr("udp", "127.0.0.1:" + std::to_string(PortOf(conn->LocalAddr())));
          if (!parsed) {
            ADD_FAILURE() << parsed.error().Message();
            co_return;
          }
          IoResult sent = co_await listener->WriteTo(AsBytes("again"), *parsed);
          EXPECT_FALSE(sent.err) << sent.err.Message();
          reply = co_await conn->Read(buffer);
          EXPECT_EQ(AsString(ConstBytes(buffer.data(), reply.n)), "again");
        }(),
        kLoopbackLimit);
  }
}

// MakeNetAddr accepts a host name, so the refusal has to come from WriteTo, with an error and a
// count of 0.
TEST_F(UDPTest, WriteToANameIsRefused) {
  PacketConnectionPtr listener = Listen("");
  ASSERT_NE(listener, nullptr);
  auto name = MakeNetAddr("udp", "localhost:53");
  ASSERT_TRUE(name.has_value());
  IoResult sent = RunTask(io, listener->WriteTo(AsBytes("x"), *name), kLoopbackLimit);
  EXPECT_TRUE(sent.err);
  EXPECT_EQ(sent.n, 0u);
}

TEST_F(UDPTest, DeadlineAndCloseCutPendingReads) {
  PacketConnectionPtr listener = Listen("127.0.0.1:0");
  ASSERT_NE(listener, nullptr);
  ConnectionPtr conn = Dial("127.0.0.1:" + std::to_string(PortOf(listener->LocalAddr())));
  ASSERT_NE(conn, nullptr);
  RunTask(
      io,
      [&]() -> Task<void> {
        // Nobody sends to this connection, so the read can end only through the deadline, which
        // passes while it is waiting.
        conn->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
        IoResult timed_out = co_await conn->Read(buffer);
        EXPECT_TRUE(timed_out.err.SameAs(ErrTimeout())) << timed_out.err.Message();
        // The default TimePoint removes the deadline. Left in place, the expired one could end the
        // later read with a timeout instead of the close error.
        conn->SetReadDeadline(TimePoint{});

        // A deadline that has already passed must fail the read as well, not just one that expires
        // during it.
        listener->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
        PacketReadResult past = co_await listener->ReadFrom(buffer);
        EXPECT_TRUE(past.err.SameAs(ErrTimeout())) << past.err.Message();
        listener->SetReadDeadline(TimePoint{});

        asio::post(io, [&] { EXPECT_FALSE(listener->Close()); });  // Runs once ReadFrom waits.
        PacketReadResult closed = co_await listener->ReadFrom(buffer);
        EXPECT_TRUE(closed.err.SameAs(ErrClosed())) << closed.err.Message();
        // The first Close reports success as an empty error; closing again reports ErrClosed.
        EXPECT_TRUE(listener->Close().SameAs(ErrClosed()));

        asio::post(io, [&] { EXPECT_FALSE(conn->Close()); });
        IoResult conn_closed = co_await conn->Read(buffer);
        EXPECT_TRUE(conn_closed.err.SameAs(ErrClosed())) << conn_closed.err.Message();
        EXPECT_TRUE((co_await conn->Write(AsBytes("x"))).err.SameAs(ErrClosed()));
      }(),
      kLoopbackLimit);
}

// The context is cancelled before either call starts, so both must return ErrCanceled itself and
// no socket.
TEST_F(UDPTest, EndedContextOpensNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto dialed = RunTask(io, UDPDialer().DialPacket(ctx, "127.0.0.1:53"), kLoopbackLimit);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_TRUE(dialed.error().SameAs(ErrCanceled()));

  auto listened = RunTask(io, UDPListener().ListenPacket(ctx), kLoopbackLimit);
  ASSERT_FALSE(listened.has_value());
  EXPECT_TRUE(listened.error().SameAs(ErrCanceled()));
}

TEST_F(UDPTest, AddressErrorsPassThroughUnchanged) {
  auto dialed = RunTask(io, UDPDialer().DialPacket(Context::Background(), "127.0.0.1"), kLoopbackLimit);
  ASSERT_FALSE(dialed.has_value());
  // The full text is compared, so a prefix added by the dialer would fail the test.
  EXPECT_EQ(dialed.error().Message(), "address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace corvane::transport
