/*
 * Runs TCPDialer and the connections it makes against real loopback sockets, with a plain Asio
 * socket as the peer. TCPConnTest dials and accepts in SetUp, so its tests start with a connected
 * pair and cover socket options, half-close, deadlines, closing and gathered writes. The TCPDialer
 * fixtures cover resolving, refusal, and dials cut before or during the connect. Both ends share
 * one io_context on one thread, so a handler posted before an await runs once that await has
 * suspended; many tests rely on this order to act on an operation in progress.
 */
#include "transport/direct/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "transport/address/address.h"

namespace corvane::transport {
namespace {

using boost::asio::ip::tcp;
using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::kLoopbackLimit;
using corvane::testing::RunTask;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Port 0 lets the system pick a free port, which AddressOf then reads back from the listener.
tcp::endpoint Loopback() { return tcp::endpoint(asio::ip::address_v4::loopback(), 0); }

std::string AddressOf(const tcp::acceptor& acceptor) {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Cycles through 19 characters, from 'a' to 's' when `first` is 'a'. Since 19 does not divide a
// power of two, a block of such a size that is lost or moved shifts the pattern and shows up in a
// comparison: 4096 bytes shift it by 11.
std::string Pattern(size_t size, char first) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 19);
  return out;
}

// Reads the raw peer socket until end of stream.
Task<std::string> ReadToEnd(tcp::socket& socket) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
    // Appended before the error is looked at, so bytes reported together with an error are kept.
    out.append(buffer.data(), n);
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      co_return out;
    }
  }
}

// async_read completes when `size` bytes are in or an error ends it. The result is cut to what
// arrived, so a short read shows as a shorter string.
Task<std::string> ReadExactly(tcp::socket& socket, size_t size) {
  std::string out(size, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out), kUseTuple);
  EXPECT_FALSE(ec) << ec.message();
  out.resize(n);
  co_return out;
}

// Takes the data by value: the copy lives in the coroutine's frame until the write is done, so
// callers may pass a temporary.
Task<void> WriteRaw(tcp::socket& socket, std::string data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kUseTuple);
  EXPECT_FALSE(ec) << ec.message();
}

// Reads a connection under test until it reports an error.
struct Drained {
  // Everything read before the error, including bytes that came with it.
  std::string data;
  Error err;
};
Task<Drained> ReadUntilError(StreamConn& conn) {
  Drained out;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    IoResult read = co_await conn.Read(buffer);
    out.data += AsString(ConstBytes(buffer.data(), read.n));
    if (read.err) {
      out.err = read.err;
      co_return out;
    }
  }
}

// A TCPDialer connection to a loopback listener, and the accepted socket as its peer.
class TCPConnTest : public ::testing::Test {
 protected:
  // The dial finishes before accept is called, because the kernel completes the handshake on
  // behalf of a listening socket and queues the connection. A failed ASSERT here keeps the test
  // body from running with a null client.
  void SetUp() override {
    auto dialed = RunTask(io, TCPDialer().DialStream(Context::Background(), AddressOf(acceptor)), kLoopbackLimit);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
    client = *dialed;
    RunTask(io, acceptor.async_accept(peer, asio::use_awaitable), kLoopbackLimit);
  }

  // Declared first so that it is destroyed last: the acceptor and the sockets below refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io, Loopback()};
  tcp::socket peer{io};
  StreamConnPtr client;
  std::array<uint8_t, 64> buffer{};
};

TEST_F(TCPConnTest, DialedConnectionIsATCPConnWithNoDelay) {
  auto* conn = dynamic_cast<TCPConn*>(client.get());
  ASSERT_NE(conn, nullptr);
  // Starts as false, so a true value below can only have come from the socket.
  tcp::no_delay no_delay(false);
  conn->Socket().get_option(no_delay);
  EXPECT_TRUE(no_delay.value());

  EXPECT_EQ(client->RemoteAddr()->Network(), "tcp");
  EXPECT_EQ(client->RemoteAddr()->String(), AddressOf(acceptor));
  EXPECT_EQ(client->LocalAddr()->Network(), "tcp");
  // The two ends must agree: the client's local port is the one the peer sees as remote.
  EXPECT_EQ(client->LocalAddr()->String(), "127.0.0.1:" + std::to_string(peer.remote_endpoint().port()));
}

// A dialed connection whose path goes quiet probes it after 30 s, then
// every 9 s, and fails after ten probes unanswered: two minutes in all.
TEST_F(TCPConnTest, DialedConnectionProbesAQuietPath) {
  auto* conn = dynamic_cast<TCPConn*>(client.get());
  ASSERT_NE(conn, nullptr);
  const int fd = conn->Socket().native_handle();
  auto option = [fd](int level, int name) {
    // An impossible value to begin with, so a failed getsockopt cannot pass for a real setting.
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0) << std::strerror(errno);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 9);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 10);
}

TEST_F(TCPConnTest, CloseWriteEndsOnlyTheWritingSide) {
  // The lambda is called on the spot and the coroutine refers to its captures through the closure.
  // That temporary lasts until the end of this full expression, so it outlives the run; storing
  // the Task and running it in a later statement would leave the captures dangling.
  RunTask(
      io,
      [&]() -> Task<void> {
        IoResult written = co_await client->Write(AsBytes("request"));
        EXPECT_EQ(written.n, 7u);
        Error closed = co_await client->CloseWrite();
        EXPECT_FALSE(closed);
        // The peer sees the end of the stream...
        EXPECT_EQ(co_await ReadToEnd(peer), "request");
        // ...and can still answer, which this side reads to the end.
        co_await WriteRaw(peer, "response");
        // Ends the peer's stream too; without it ReadUntilError would wait until the limit.
        peer.shutdown(tcp::socket::shutdown_send);
        Drained reply = co_await ReadUntilError(*client);
        EXPECT_EQ(reply.data, "response");
        EXPECT_TRUE(reply.err.SameAs(ErrEOF())) << reply.err.Message();
      }(),
      kLoopbackLimit);
}

TEST_F(TCPConnTest, PassedDeadlineFailsItsDirectionOnly) {
  struct Case {
    const char* name;
    // A pointer to the setter under test, so one body serves all three.
    Error (StreamConn::*set)(TimePoint);
    bool read_cut;
    bool write_cut;
  };
  const Case cases[] = {
      {"read deadline", &StreamConn::SetReadDeadline, true, false},
      {"write deadline", &StreamConn::SetWriteDeadline, false, true},
      {"both", &StreamConn::SetDeadline, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(
        io,
        [&]() -> Task<void> {
          // Setting a time already past is not itself an error; the reads and writes that follow
          // report it.
          EXPECT_FALSE(((*client).*c.set)(Clock::now() - seconds(1)));
          co_await WriteRaw(peer, "r");  // So a read that is not cut has something to return.

          IoResult read = co_await client->Read(buffer);
          IoResult written = co_await client->Write(AsBytes("w"));
          if (c.read_cut) {
            EXPECT_TRUE(read.err.SameAs(ErrTimeout())) << read.err.Message();
            EXPECT_EQ(read.n, 0u);
          } else {
            EXPECT_FALSE(read.err) << read.err.Message();
            EXPECT_EQ(read.n, 1u);
          }
          if (c.write_cut) {
            EXPECT_TRUE(written.err.SameAs(ErrTimeout())) << written.err.Message();
            EXPECT_EQ(written.n, 0u);
          } else {
            EXPECT_FALSE(written.err) << written.err.Message();
            EXPECT_EQ(co_await ReadExactly(peer, 1), "w");
          }

          // Once the deadline is removed, both directions work again.
          EXPECT_FALSE(client->SetDeadline(TimePoint{}));
          // The cut read must have left "r" in the socket. Taking it here also leaves the stream
          // empty for the next case, which uses the same connection.
          if (c.read_cut) {
            read = co_await client->Read(buffer);
            EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), "r");
          }
          written = co_await client->Write(AsBytes("ok"));
          EXPECT_FALSE(written.err) << written.err.Message();
          EXPECT_EQ(co_await ReadExactly(peer, 2), "ok");
        }(),
        kLoopbackLimit);
  }
}

TEST_F(TCPConnTest, DeadlineSetDuringReadCutsItAndCanBeRemoved) {
  struct Case {
    const char* name;
    Clock::duration from_now;
  };
  // The first case sets a deadline that is over at once while the read waits; the second lets a
  // timer run out during the wait.
  const Case cases[] = {
      {"already passed", -seconds(1)},
      {"passes while waiting", milliseconds(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(
        io,
        [&]() -> Task<void> {
          // Posted now, this runs once the Read below is waiting on the socket.
          asio::post(io, [&] { client->SetReadDeadline(Clock::now() + c.from_now); });
          // The peer has sent nothing yet, so the deadline is what ends this read.
          IoResult cut = co_await client->Read(buffer);
          EXPECT_TRUE(cut.err.SameAs(ErrTimeout())) << cut.err.Message();

          // A passed deadline stays in force until it is replaced; left in place it would cut the
          // next read as well.
          client->SetReadDeadline(TimePoint{});
          co_await WriteRaw(peer, "later");
          IoResult read = co_await client->Read(buffer);
          EXPECT_FALSE(read.err) << read.err.Message();
          EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), "later");
        }(),
        kLoopbackLimit);
  }
}

TEST_F(TCPConnTest, DeadlinePassingAsDataArrivesDoesNotCutTheNextRead) {
  // Data and the deadline become due in the same turn of the loop: the read
  // completes with the data, the caller removes the deadline and reads again,
  // and the expiry already on its way must not cut that second read.
  RunTask(
      io,
      [&]() -> Task<void> {
        // Kept in a variable so that the busy wait below watches the same instant the connection
        // was given.
        const TimePoint deadline = Clock::now() + milliseconds(50);
        client->SetReadDeadline(deadline);
        asio::post(io, [&] {  // Runs once the first Read is waiting.
          peer.write_some(asio::buffer(std::string_view("first")));
          // Hold the loop until the deadline has passed as well, so that the
          // data and the expiry are picked up in the same turn.
          while (Clock::now() <= deadline) {
          }
        });
        IoResult first = co_await client->Read(buffer);
        EXPECT_FALSE(first.err) << first.err.Message();
        EXPECT_EQ(AsString(ConstBytes(buffer.data(), first.n)), "first");

        client->SetReadDeadline(TimePoint{});
        // Queued behind whatever the loop already has ready.
        asio::post(io, [&] { peer.write_some(asio::buffer(std::string_view("second"))); });
        IoResult second = co_await client->Read(buffer);
        // A late expiry would show here as ErrTimeout.
        EXPECT_FALSE(second.err) << second.err.Message();
        EXPECT_EQ(AsString(ConstBytes(buffer.data(), second.n)), "second");
      }(),
      kLoopbackLimit);
}

TEST_F(TCPConnTest, DeadlineCutsBlockedWriteAndReportsWhatWentOut) {
  // Far more than the socket buffers hold while the peer reads nothing.
  const std::string data(64 << 20, 'x');
  client->SetWriteDeadline(Clock::now() + milliseconds(100));
  IoResult written = RunTask(io, client->Write(AsBytes(data)), kLoopbackLimit);
  EXPECT_TRUE(written.err.SameAs(ErrTimeout())) << written.err.Message();
  // The socket buffers take the first part, so the count is above zero, and with no reader the 64
  // MiB cannot all go out. The caller needs this count to know how much of its data has left.
  EXPECT_GT(written.n, 0u);
  EXPECT_LT(written.n, data.size());
}

TEST_F(TCPConnTest, CloseCutsPendingReadAndEndsTheConnection) {
  RunTask(
      io,
      [&]() -> Task<void> {
        // Posted so that it runs while the Read below is waiting. The first Close succeeds; the
        // one further down reports ErrClosed.
        asio::post(io, [&] { EXPECT_FALSE(client->Close()); });
        IoResult cut = co_await client->Read(buffer);
        EXPECT_TRUE(cut.err.SameAs(ErrClosed())) << cut.err.Message();

        EXPECT_TRUE((co_await client->Read(buffer)).err.SameAs(ErrClosed()));
        EXPECT_TRUE((co_await client->Write(AsBytes("x"))).err.SameAs(ErrClosed()));
        Error closed = co_await client->CloseWrite();
        EXPECT_TRUE(closed.SameAs(ErrClosed()));
        EXPECT_TRUE(client->Close().SameAs(ErrClosed()));
        // ReadToEnd also expects a plain end of stream, so this shows both that "x" was not sent
        // and that the connection was not reset.
        EXPECT_EQ(co_await ReadToEnd(peer), "");
      }(),
      kLoopbackLimit);
}

TEST_F(TCPConnTest, WriteBothSendsFirstThenSecond) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  // Lowercase and uppercase patterns tell the two parts apart, so swapped or mixed pieces are
  // noticed. The large row sends 6 MiB in all.
  const Case cases[] = {
      {"small", "first-", "second"},
      {"larger than the socket buffers", Pattern(3 << 20, 'a'), Pattern(3 << 20, 'A')},
      {"empty first", "", "only the second"},
  };
  // A plain pointer into the object that `client` keeps alive.
  auto* gather = dynamic_cast<GatherWriter*>(client.get());
  ASSERT_NE(gather, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection stays open between cases, so the reader stops at a count and not at the end
    // of the stream.
    const size_t total = c.first.size() + c.second.size();
    auto [written, received] = RunTask(
        io,
        [&]() -> Task<std::tuple<IoResult, std::string>> {
          using namespace asio::experimental::awaitable_operators;
          // The && runs both operations side by side. One after the other, the large case would
          // stall: the write cannot finish until the peer drains the buffers.
          co_return co_await (gather->WriteBoth(AsBytes(c.first), AsBytes(c.second)) && ReadExactly(peer, total));
        }(),
        kLoopbackLimit);
    EXPECT_FALSE(written.err) << written.err.Message();
    EXPECT_EQ(written.n, total);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(received == c.first + c.second) << "the peer got other bytes";
  }
}

// Overwrites the stack below the caller, where the frames of calls that have
// already returned used to be.
[[gnu::noinline]] void ScribbleStack() {
  // volatile keeps the compiler from dropping stores that nothing reads, and noinline gives the
  // array a frame of its own below the caller.
  volatile uint8_t junk[4096];
  for (volatile uint8_t& byte : junk) byte = 0xff;
}

TEST_F(TCPConnTest, WriteAwaitedLaterThanCreatedSendsItsBytes) {
  // Operations start when awaited, not when called: a Write made now and
  // awaited after other calls (as a concurrent copy does) must still hold its data.
  const std::string data = Pattern(1000, 'a');
  RunTask(
      io,
      [&]() -> Task<void> {
        // What AsBytes returns is a temporary that ends with this statement, while `data` itself
        // lives on. The Task must therefore hold its own copy of the argument, not a reference to
        // it.
        Task<IoResult> write = client->Write(AsBytes(data));
        ScribbleStack();
        IoResult written = co_await std::move(write);
        EXPECT_FALSE(written.err) << written.err.Message();
        EXPECT_EQ(written.n, data.size());
        // Ends the stream so that ReadToEnd can return.
        co_await client->CloseWrite();
        EXPECT_TRUE(co_await ReadToEnd(peer) == data) << "the peer got other bytes";
      }(),
      kLoopbackLimit);
}

// A listener without a dialed connection. Nothing here accepts for a dial: the handshake completes
// in the listener's queue.
class TCPDialerTest : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor acceptor{io, Loopback()};
};

TEST_F(TCPDialerTest, DialsNamesThroughTheSystemResolver) {
  // The listener is bound to IPv4 loopback alone, so if the name also resolves to ::1, the dial
  // still has to get through to the IPv4 address.
  std::string address = "localhost:" + std::to_string(acceptor.local_endpoint().port());
  auto dialed = RunTask(io, TCPDialer().DialStream(Context::Background(), address), kLoopbackLimit);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  // Held in a variable so that the raw pointer taken from it below stays valid.
  NetAddrPtr remote_addr = (*dialed)->RemoteAddr();
  const auto* remote = dynamic_cast<const IPNetAddr*>(remote_addr.get());
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->IP().is_loopback()) << remote->String();
  EXPECT_EQ(remote->Port(), acceptor.local_endpoint().port());
}

TEST_F(TCPDialerTest, EndedContextDialsNothing) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // The deadline is already a second old, so this Context has ended before the dial without any
  // cancel call.
  auto [expired, cancel_expired] = WithDeadline(Context::Background(), Clock::now() - seconds(1));
  struct Case {
    const char* name;
    Context ctx;
    const Error& want;
  };
  const Case cases[] = {
      {"cancelled", cancelled, ErrCanceled()},
      {"deadline passed", expired, ErrDeadlineExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = RunTask(io, TCPDialer().DialStream(c.ctx, AddressOf(acceptor)), kLoopbackLimit);
    ASSERT_FALSE(dialed.has_value());
    EXPECT_TRUE(dialed.error().SameAs(c.want)) << dialed.error().Message();
  }
  // Nothing reached the listener.
  acceptor.non_blocking(true);
  tcp::socket unexpected(io);
  boost::system::error_code ec;
  acceptor.accept(unexpected, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(TCPDialerTest, ClosedPortGivesTheSystemError) {
  std::string address;
  {
    // Binding first yields a port number that was free a moment ago. The listener closes at the
    // end of this block, so the dial finds nobody there.
    tcp::acceptor closed(io, Loopback());
    address = AddressOf(closed);
  }
  auto dialed = RunTask(io, TCPDialer().DialStream(Context::Background(), address), kLoopbackLimit);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().Code(), std::errc::connection_refused) << dialed.error().Message();
  // The text must be the system's own, with no prefix such as the address or the operation.
  EXPECT_EQ(dialed.error().Message(), std::system_category().message(ECONNREFUSED));
}

TEST_F(TCPDialerTest, AddressErrorsPassThroughUnchanged) {
  // The address has no port, so the dial fails while splitting it, with the same text
  // SplitHostPort gives.
  auto dialed = RunTask(io, TCPDialer().DialStream(Context::Background(), "127.0.0.1"), kLoopbackLimit);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().Message(), "address 127.0.0.1: missing port in address");
}

// A listener whose accept queue is full: the kernel drops further handshakes,
// so a dial to it stays pending until something cuts it.
class TCPDialerPendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened step by step because the acceptor constructor that takes an endpoint would also
    // listen, with its default queue length.
    acceptor.open(tcp::v4());
    acceptor.bind(Loopback());
    // On Linux a backlog of 0 still admits one waiting connection. `filler` takes that place and
    // is not accepted, so the queue stays full for the whole test.
    acceptor.listen(0);
    RunTask(io, filler.async_connect(acceptor.local_endpoint(), asio::use_awaitable), kLoopbackLimit);
  }

  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket filler{io};
};

TEST_F(TCPDialerPendingTest, CancelCutsDialInProgress) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto dialed = RunTask(
      io,
      [&]() -> Task<Result<StreamConnPtr>> {
        asio::post(io, cancel);  // Runs once the connect below is waiting.
        co_return co_await TCPDialer().DialStream(ctx, AddressOf(acceptor));
      }(),
      kLoopbackLimit);
  ASSERT_FALSE(dialed.has_value()) << "the dial was expected to wait on the full listener";
  EXPECT_TRUE(dialed.error().SameAs(ErrCanceled())) << dialed.error().Message();
}

TEST_F(TCPDialerPendingTest, DeadlineCutsDialInProgress) {
  // The Context's own timer has to end the dial, well before the run's limit does.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
  auto dialed = RunTask(io, TCPDialer().DialStream(ctx, AddressOf(acceptor)), kLoopbackLimit);
  ASSERT_FALSE(dialed.has_value()) << "the dial was expected to wait on the full listener";
  // An ended Context gives ErrDeadlineExceeded, unlike a read or write deadline on a connection,
  // which gives ErrTimeout.
  EXPECT_TRUE(dialed.error().SameAs(ErrDeadlineExceeded())) << dialed.error().Message();
}

}  // namespace
}  // namespace corvane::transport
