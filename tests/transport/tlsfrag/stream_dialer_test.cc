/*
 * Tests the dialer that hands out connections whose first TLS handshake record is sent as two. The
 * early tests cover its edges without a network: a null base, a zero split and a base that fails.
 * The last one runs the whole path over loopback TCP: listen, dial, accept, write a hello, compare
 * what the server received, then read an answer back through the wrapped connection.
 */
#include "transport/tlsfrag/stream_dialer.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "support/tls_records.h"
#include "transport/adaptors.h"
#include "transport/direct/tcp.h"

namespace corvane::tlsfrag {
namespace {

using boost::asio::ip::tcp;
using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::kLoopbackLimit;
using corvane::testing::Payload;
using corvane::testing::Record;
using corvane::testing::RunTask;

TEST(FixedLenStreamDialerTest, NeedsABaseAndLeavesItAloneForZero) {
  auto none = NewFixedLenStreamDialer(nullptr, 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "base dialer must not be nil");

  transport::StreamDialerPtr base = std::make_shared<transport::TCPDialer>();
  auto zero = NewFixedLenStreamDialer(base, 0);
  ASSERT_TRUE(zero.has_value());
  // The same pointer comes back, so a zero split adds no wrapper at all.
  EXPECT_EQ(*zero, base);
}

TEST(FixedLenStreamDialerTest, BaseErrorComesBackUnchanged) {
  asio::io_context io;
  const Error refused = Error::New("connection refused");
  std::string dialed;
  // The lambda holds `dialed` and `refused` by reference, which works because RunTask finishes the
  // dial while both are still in scope.
  auto base = std::make_shared<transport::FuncStreamDialer>(
      [&](Context, std::string address) -> Task<Result<transport::StreamConnPtr>> {
        dialed = address;
        co_return Fail(refused);
      });
  auto dialer = NewFixedLenStreamDialer(base, 1);
  ASSERT_TRUE(dialer.has_value());
  auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), "example.com:443"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(refused));
  EXPECT_EQ(dialed, "example.com:443");
}

// A server on loopback reads what a client's ClientHello became on a real
// TCP connection, and answers through it unchanged.
TEST(FixedLenStreamDialerTest, ServerReceivesTwoHandshakeRecords) {
  const std::string payload = Payload(512);
  const std::string hello = Record(0x0301, payload);
  // A negative split counts back from the end of the 512-byte payload: -200 puts 512 - 200 = 312
  // bytes in the first record.
  struct Case {
    int64_t splitLen;
    size_t first;  // payload bytes in the first record
  } cases[] = {{1, 1}, {-1, 511}, {200, 200}, {-200, 312}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.splitLen);
    asio::io_context io;
    // Port 0 lets the system pick a free port, read back below for the address. The acceptor
    // already listens once constructed, so the dial can complete before async_accept is called.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto dialer = NewFixedLenStreamDialer(std::make_shared<transport::TCPDialer>(), c.splitLen);
    ASSERT_TRUE(dialer.has_value());
    std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), address), kLoopbackLimit);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    tcp::socket server(io);
    RunTask(io, acceptor.async_accept(server, asio::use_awaitable), kLoopbackLimit);

    IoResult written = RunTask(io, (*conn)->Write(AsBytes(hello)), kLoopbackLimit);
    EXPECT_EQ(written.n, hello.size());
    EXPECT_FALSE(written.err) << written.err.Message();
    // The second header adds 5 bytes, 522 in all. async_read completes when the buffer is full or
    // on an error, so this size has to be exact: a larger one would keep waiting and a smaller one
    // would cut off the end.
    std::string received(hello.size() + 5, '\0');
    RunTask(io, asio::async_read(server, asio::buffer(received), asio::use_awaitable), kLoopbackLimit);
    EXPECT_EQ(received, Record(0x0301, payload.substr(0, c.first)) + Record(0x0301, payload.substr(c.first)));

    // The string_view leaves out the literal's closing zero, which asio::buffer would send if
    // given the array itself.
    RunTask(io, asio::async_write(server, asio::buffer(std::string_view("server hello")), asio::use_awaitable),
            kLoopbackLimit);
    std::array<uint8_t, 64> buffer{};
    IoResult read = RunTask(io, (*conn)->Read(buffer), kLoopbackLimit);
    EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), "server hello");
    (*conn)->Close();
  }
}

}  // namespace
}  // namespace corvane::tlsfrag
