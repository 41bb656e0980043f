/*
 * Tests the disorder stream dialer over loopback TCP, for IPv4 and IPv6. The main test makes each
 * write so large that it stalls until the peer reads, looks at the sending socket's hop limit
 * during that pause, and looks again once the write is done. The write whose zero-based index
 * equals disorderPacketN should show hop limit 1 and then the earlier value; the others should
 * show no change. The remaining tests cover base connections of the wrong type, errors of the base
 * dialer and constructor arguments, using FuncStreamDialer where the base has to misbehave.
 */
#include "transport/disorder/stream_dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/fake_io.h"
#include "loopback_pair.h"
#include "transport/adaptors.h"

namespace corvane::disorder {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::RunTask;
using testing::HopLimitOf;
using testing::LoopbackListener;
using testing::SetHopLimitOf;
using testing::SocketOf;
using testing::tcp;

// Far more than the socket buffers of both ends hold, so such a write is
// still pending when the peer sees its first bytes.
constexpr size_t kLargeWrite = 4 << 20;
// Differs from 1 and leaves room below 255, the largest hop limit, for the write index added to
// it.
constexpr int kHopLimit = 128;

// The socket's hop limit while one write was under way and right after it.
struct Observed {
  int during = 0;
  int after = 0;
  bool operator==(const Observed&) const = default;
};

// Lets gtest print readable values when the vectors of observations differ.
std::ostream& operator<<(std::ostream& out, const Observed& observed) {
  return out << "{during " << observed.during << ", after " << observed.after << "}";
}

// Writes through `conn` while the peer reads; once the first bytes arrive,
// and before the peer takes the rest, it looks at the socket's hop limit.
Task<Observed> WriteObservingHopLimit(transport::StreamConn& conn, tcp::socket& socket, tcp::socket& peer) {
  using namespace asio::experimental::awaitable_operators;
  const std::string data(kLargeWrite, 'd');
  // Set only after the whole Write has returned, so the reading side can tell whether its
  // observation really fell within the write.
  bool written = false;
  auto write = [&]() -> Task<IoResult> {
    IoResult result = co_await conn.Write(AsBytes(data));
    written = true;
    co_return result;
  };
  auto read = [&]() -> Task<int> {
    std::vector<char> buffer(64 << 10);
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), kUseTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(written) << "the write finished before it could be observed";
    // Must come before the loop below: draining the peer lets the write finish, and the hop limit
    // may then already be restored.
    int during = HopLimitOf(socket);
    for (size_t received = n; received < data.size() && !ec; received += n) {
      std::tie(ec, n) = co_await peer.async_read_some(asio::buffer(buffer), kUseTuple);
    }
    EXPECT_FALSE(ec) << ec.message();
    co_return during;
  };
  // Both coroutines have to run together, since the write can't complete without the reader. The
  // results come in operand order: the write's, then the hop limit seen by the reader.
  auto [result, during] = co_await (write() && read());
  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(result.n, data.size());
  // The write has returned by now, so this second look shows what it left behind.
  co_return Observed{during, HopLimitOf(socket)};
}

class DisorderDialerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Declared first, so it is destroyed last: the listener and the peer socket both depend on it.
  asio::io_context io;
  LoopbackListener listener{io, GetParam()};
  tcp::socket peer{io};
};

TEST_P(DisorderDialerTest, TheChosenWriteAloneHasHopLimitOne) {
  struct Case {
    int64_t disorderPacketN;
    size_t writes;
  };
  // Covers the first write and a later one, each followed by at least one ordinary write, to show
  // that the effect ends.
  for (const Case& c : {Case{0, 3}, Case{2, 4}}) {
    SCOPED_TRACE(c.disorderPacketN);
    auto dialer = NewStreamDialer(std::make_shared<transport::TCPDialer>(), c.disorderPacketN);
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    // Accepting needs a socket that isn't open; the assignment also closes the one from the
    // previous round.
    peer = tcp::socket(io);
    auto conn = listener.Dial(**dialer, peer);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto tcpConn = SocketOf(*conn);
    ASSERT_NE(tcpConn, nullptr);
    tcp::socket& socket = tcpConn->Socket();
    // A small send buffer, with the listener's small receive buffer, keeps the 4 MiB write from
    // being absorbed by the system at once.
    socket.set_option(asio::socket_base::send_buffer_size(LoopbackListener::kBufferSize));

    // A hop limit of its own before each write: the chosen write restores
    // exactly the one it found, and the others leave theirs alone.
    std::vector<Observed> observed;
    std::vector<Observed> expected;
    for (size_t i = 0; i < c.writes; ++i) {
      const int hopLimit = kHopLimit + static_cast<int>(i);
      SetHopLimitOf(socket, hopLimit);
      observed.push_back(RunTask(io, WriteObservingHopLimit(**conn, socket, peer)));
      // With disorderPacketN 2 the four writes start at 128, 129, 130 and 131. The values during
      // them are 128, 129, 1 and 131, and afterwards each is back at its starting value.
      expected.push_back({i == static_cast<size_t>(c.disorderPacketN) ? 1 : hopLimit, hopLimit});
    }
    EXPECT_EQ(observed, expected);

    // Reading goes straight to the socket.
    RunTask(io, asio::async_write(peer, asio::buffer(std::string_view("reply")), asio::use_awaitable));
    std::string reply(5, '\0');
    IoResult read = RunTask(io, (*conn)->Read(Bytes(reinterpret_cast<uint8_t*>(reply.data()), reply.size())));
    // A stream read may return fewer than the 5 bytes, so only the received prefix is compared;
    // the next check rules out an empty read.
    EXPECT_EQ(reply.substr(0, read.n), std::string_view("reply").substr(0, read.n));
    EXPECT_GT(read.n, 0u) << read.err.Message();
    EXPECT_FALSE((*conn)->Close());
  }
}

TEST_P(DisorderDialerTest, AWrappedBaseConnectionFailsEveryDialAndIsClosed) {
  // Keeps a reference to each base connection, so it can't end merely by being destroyed. The end
  // of stream seen by the peer then proves an explicit close.
  std::vector<transport::StreamConnPtr> dialed;
  auto wrapping = std::make_shared<transport::FuncStreamDialer>(
      [&dialed](Context ctx, std::string address) -> Task<Result<transport::StreamConnPtr>> {
        auto conn = co_await transport::TCPDialer().DialStream(std::move(ctx), std::move(address));
        if (!conn) co_return conn;
        dialed.push_back(*conn);
        // Wraps the connection around itself: traffic would still work, but the result is no
        // longer a TCPConn, which is what the dialer must reject.
        co_return transport::WrapConn(*conn, *conn, *conn);
      });
  auto dialer = NewStreamDialer(wrapping, 0);
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    peer = tcp::socket(io);
    auto conn = listener.Dial(**dialer, peer);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), "disorder strategy: expected base dialer to return TCPConn");
    ASSERT_EQ(dialed.size(), static_cast<size_t>(attempt + 1));
    // Close reports ErrClosed only if the connection had been closed before, so this call doubles
    // as the check.
    EXPECT_TRUE(Is(dialed.back()->Close(), ErrClosed())) << "the base connection was left open";
    // The peer sees the connection end.
    std::array<char, 1> byte;
    auto [ec, n] = RunTask(io, peer.async_read_some(asio::buffer(byte), kUseTuple));
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
}

// Runs each parameterized test once per address. The listener's constructor throws if it can't
// bind, so the host needs an IPv6 loopback address.
INSTANTIATE_TEST_SUITE_P(Loopback, DisorderDialerTest, ::testing::Values("127.0.0.1", "::1"));

TEST(DisorderDialer, BaseErrorsPassUnchanged) {
  asio::io_context io;
  const Error refused = Error::New("connection refused");
  auto failing = std::make_shared<transport::FuncStreamDialer>(
      [&refused](Context, std::string) -> Task<Result<transport::StreamConnPtr>> { co_return Fail(refused); });
  auto dialer = NewStreamDialer(failing, 0);
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  // The address is never contacted, because the failing base dialer ignores its arguments.
  auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), "192.0.2.1:443"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(refused)) << conn.error().Message();
}

// An empty error text marks a case that must succeed. The null dialer with -1 fixes the order of
// the checks: the dialer is reported first. The accepted range is tried at both ends, 0 and
// INT64_MAX.
TEST(DisorderDialer, ConstructorChecksItsArguments) {
  struct Case {
    transport::StreamDialerPtr dialer;
    int64_t disorderPacketN;
    std::string error;
  };
  auto base = std::make_shared<transport::TCPDialer>();
  const Case cases[] = {
      {nullptr, 0, "argument dialer must not be nil"},
      {nullptr, -1, "argument dialer must not be nil"},
      {base, -1, "disorder argument must be >= 0, got -1"},
      {base, INT64_MIN, "disorder argument must be >= 0, got -9223372036854775808"},
      {base, 0, ""},
      {base, INT64_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disorderPacketN);
    auto dialer = NewStreamDialer(c.dialer, c.disorderPacketN);
    if (c.error.empty()) {
      ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
      EXPECT_NE(*dialer, nullptr);
    } else {
      ASSERT_FALSE(dialer.has_value());
      EXPECT_EQ(dialer.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::disorder
