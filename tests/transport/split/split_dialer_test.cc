/*
 * Runs the split dialer over scripted base dialers and over real TCP on loopback. NewStreamDialer
 * gets a base dialer and a source of split iterators; the tests dial through the result and
 * compare what reached the base with what was sent. RunTask drives the coroutines on a local
 * io_context, so recorded state is read once the work on it is done. The recording base allows
 * exact write sizes to be checked, while the TCP test compares only count and content, because a
 * byte stream keeps no write boundaries.
 */
#include "transport/split/split_dialer.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/memory_conn.h"
#include "support/recording_conn.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/direct/tcp.h"

namespace corvane::split {
namespace {

using boost::asio::ip::tcp;
using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::MemoryConn;
using corvane::testing::RecordingConn;
using corvane::testing::RunTask;
using transport::StreamConn;
using transport::StreamConnPtr;

using Sizes = std::vector<size_t>;

// The list is copied into the lambda and each call builds a new iterator from it, so one
// connection cannot inherit the position of another.
SplitIteratorSource Splits(std::vector<RepeatedSplit> splits) {
  return [splits] { return NewRepeatedSplitIterator(splits); };
}

transport::StreamDialerPtr Failing(Error failure) {
  return std::make_shared<transport::FuncStreamDialer>(
      [failure](Context, std::string) -> Task<Result<StreamConnPtr>> { co_return Fail(failure); });
}

// When both arguments are missing the dialer's message is expected, so the order of the two checks
// is pinned as well.
TEST(NewStreamDialerTest, RequiresBothArguments) {
  struct Case {
    const char* name;
    transport::StreamDialerPtr dialer;
    SplitIteratorSource nextSplit;
    const char* want;
  } cases[] = {
      {"no dialer", nullptr, Splits({{1, 2}}), "argument dialer must not be nil"},
      {"no dialer, no iterators", nullptr, nullptr, "argument dialer must not be nil"},
      {"no iterators", Failing(Error::New("unused")), nullptr, "argument nextSplit must not be nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = NewStreamDialer(c.dialer, c.nextSplit);
    ASSERT_FALSE(dialer.has_value());
    EXPECT_EQ(dialer.error().Message(), c.want);
  }
}

class SplitDialerTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(SplitDialerTest, BaseDialFailureComesBackUnchanged) {
  // The split list below is valid, so construction succeeds and this error can come only from the
  // dial.
  const Error failure = Error::New("connection refused");
  auto dialer = NewStreamDialer(Failing(failure), Splits({{1, 2}}));
  ASSERT_TRUE(dialer.has_value());
  auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), "example.com:443"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(failure));
}

// Each connection starts at the beginning of the list, whatever the ones
// before it have sent.
TEST_F(SplitDialerTest, EveryConnectionIsSplitFromTheStart) {
  std::vector<std::string> dialed;
  std::vector<std::shared_ptr<RecordingConn>> bases;
  auto base =
      std::make_shared<transport::FuncStreamDialer>([&](Context, std::string address) -> Task<Result<StreamConnPtr>> {
        dialed.push_back(address);
        bases.push_back(std::make_shared<RecordingConn>());
        co_return bases.back();
      });
  auto dialer = NewStreamDialer(base, Splits({{1, 5}, {2, 1}}));
  ASSERT_TRUE(dialer.has_value());
  const std::string data = "0123456789";

  auto first = RunTask(io, (*dialer)->DialStream(Context::Background(), "first.example:443"));
  ASSERT_TRUE(first.has_value());
  RunTask(io, (*first)->Write(AsBytes(std::string_view(data).substr(0, 6))));
  auto second = RunTask(io, (*dialer)->DialStream(Context::Background(), "[::1]:80"));
  ASSERT_TRUE(second.has_value());
  RunTask(io, (*second)->Write(AsBytes(data)));
  // The first connection resumes after the second has sent all ten bytes. Boundaries lie at 5, 6
  // and 7: its first six bytes went out as 5 and 1, and the four left are cut into 1 and 3. A
  // position shared between connections would give other sizes.
  RunTask(io, (*first)->Write(AsBytes(std::string_view(data).substr(6))));

  EXPECT_EQ(dialed, (std::vector<std::string>{"first.example:443", "[::1]:80"}));
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_EQ(bases[0]->WriteSizes(), (Sizes{5, 1, 1, 3}));
  EXPECT_EQ(bases[1]->WriteSizes(), (Sizes{5, 1, 1, 3}));
  EXPECT_EQ(bases[0]->Written(), data);
  EXPECT_EQ(bases[1]->Written(), data);
}

// Only writing is split: reads, half-closes and closing are the base's.
TEST_F(SplitDialerTest, ReadsAndClosesActOnTheBase) {
  auto base = std::make_shared<MemoryConn>(io.get_executor(), "server reply", 5);
  auto dialer = NewStreamDialer(std::make_shared<transport::FuncStreamDialer>(
                                    [base](Context, std::string) -> Task<Result<StreamConnPtr>> { co_return base; }),
                                Splits({{1, 1}}));
  ASSERT_TRUE(dialer.has_value());
  auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), "example.com:443"));
  ASSERT_TRUE(conn.has_value());

  std::array<uint8_t, 64> buffer{};
  IoResult read = RunTask(io, (*conn)->Read(buffer));
  // The buffer has room for 64 bytes but the base hands out 5 at a time; the short read is passed
  // on as it is.
  EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), "serve");
  RunTask(io, (*conn)->Write(AsBytes("hello")));
  EXPECT_EQ(base->Written(), "hello");
  EXPECT_FALSE(RunTask(io, (*conn)->CloseWrite()));
  IoResult after_close_write = RunTask(io, (*conn)->Write(AsBytes("more")));
  EXPECT_TRUE(after_close_write.err.SameAs(ErrClosed()));
  EXPECT_FALSE((*conn)->Close());
  // "r reply" is still unread here, so the error comes from Close and not from the data running
  // out.
  read = RunTask(io, (*conn)->Read(buffer));
  EXPECT_TRUE(read.err.SameAs(ErrClosed()));
}

// Between two TCP connections the copy runs through the base's ReadFrom in
// limited views of the source, which the kernel moves without copying
// through user space; every byte arrives once and in order.
class SplitDialerTCPTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which AddressOf then reads back from the acceptor.
  static tcp::endpoint Loopback() { return tcp::endpoint(asio::ip::address_v4::loopback(), 0); }
  static std::string AddressOf(const tcp::acceptor& acceptor) {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  static Task<void> SendAndEnd(tcp::socket& socket, const std::string& data) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kUseTuple);
    EXPECT_FALSE(ec) << ec.message();
    // Ends only the sending direction, which is how the copy learns that its source is finished.
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  static Task<CopyResult> CopyAndEnd(StreamConn& destination, StreamConn& source) {
    CopyResult copied = co_await Copy(destination, source);
    // The connection stays open after the copy, so without this half-close ReceiveToEnd would wait
    // for more bytes indefinitely.
    co_await destination.CloseWrite();
    co_return copied;
  }

  static Task<std::string> ReceiveToEnd(tcp::socket& socket) {
    std::string out;
    std::array<char, 65536> buffer;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
      out.append(buffer.data(), n);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        co_return out;
      }
    }
  }

  // Declared before the acceptors because they are built on it and have to be destroyed first.
  asio::io_context io;
  tcp::acceptor target_listener{io, Loopback()};
  tcp::acceptor source_listener{io, Loopback()};
};

TEST_F(SplitDialerTCPTest, CopyFromATCPConnectionArrivesWhole) {
  std::string data(3 << 20, '\0');
  // Multiples of 7 alone repeat every 256 bytes; the i / 251 term shifts the pattern, so blocks
  // swapped at that distance show too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) % 256);
  auto direct = std::make_shared<transport::TCPDialer>();
  // Boundaries fall at 1, 3, 5, 7, 1007 and 101007, which leaves 3,044,721 of the 3,145,728 bytes
  // for the part after the last one.
  auto dialer = NewStreamDialer(direct, Splits({{1, 1}, {3, 2}, {1, 1000}, {1, 100000}}));
  ASSERT_TRUE(dialer.has_value());

  RunTask(io, [&]() -> Task<void> {
    Context ctx = Context::Background();
    const std::string target_address = AddressOf(target_listener);
    const std::string source_address = AddressOf(source_listener);
    auto conn = co_await (*dialer)->DialStream(ctx, target_address);
    EXPECT_TRUE(conn.has_value());
    // ASSERT_TRUE contains a plain return, which a coroutine may not have; hence EXPECT followed
    // by co_return.
    if (!conn) co_return;
    // The kernel completes a loopback connect from the listen backlog, so the dial above can
    // finish before anything accepts it.
    tcp::socket target_peer = co_await target_listener.async_accept(asio::use_awaitable);
    auto source = co_await direct->DialStream(ctx, source_address);
    EXPECT_TRUE(source.has_value());
    if (!source) co_return;
    tcp::socket source_peer = co_await source_listener.async_accept(asio::use_awaitable);

    using namespace asio::experimental::awaitable_operators;
    // The three tasks must run together: 3 MiB may not fit in the socket buffers, and a sender
    // with no reader would stall. SendAndEnd yields no value, so only two results are unpacked.
    auto [copied, received] =
        co_await (SendAndEnd(source_peer, data) && (CopyAndEnd(**conn, **source) && ReceiveToEnd(target_peer)));
    EXPECT_FALSE(copied.err) << copied.err.Message();
    EXPECT_EQ(copied.n, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(received == data) << "the target got " << received.size() << " other bytes";
  }());
}

}  // namespace
}  // namespace corvane::split
