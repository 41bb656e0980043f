/*
 * Implements a TCP stream over an Asio socket, and the dialer that resolves an address and
 * connects it. Reads, writes and readiness waits pass through guard_, which refuses them once the
 * socket is closed or their deadline has passed and translates their errors. Copying into a
 * connection picks the cheapest route its source allows.
 */
#include "transport/direct/tcp.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "core/await_context.h"
#include "core/limited_reader.h"
#include "transport/address/address.h"
#include "transport/direct/keep_alive.h"
#include "transport/direct/splice.h"
#include "transport/lookup/resolve.h"

namespace corvane::transport {

using boost::asio::ip::tcp;

namespace {
NetAddrPtr EndpointAddr(const tcp::socket& socket, bool local) {
  boost::system::error_code ec;
  auto endpoint = local ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
  // A socket that cannot name its endpoint gets the default one, so callers have an address object
  // even then.
  return MakeTCPAddr(ec ? tcp::endpoint() : endpoint);
}
}  // namespace

TCPConn::TCPConn(tcp::socket socket)
    : socket_(std::move(socket)),
      local_(EndpointAddr(socket_, true)),
      remote_(EndpointAddr(socket_, false)),
      guard_(socket_.get_executor()) {
  // Small writes go out at once instead of waiting for earlier data to be acknowledged. The
  // connection works without the option, so a failure is ignored.
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

Task<IoResult> TCPConn::Read(Bytes buffer) {
  auto read = [&](auto token) { return socket_.async_read_some(asio::buffer(buffer), token); };
  co_return co_await guard_.RunRead(read);
}

// async_write repeats partial writes until the buffers are sent, so a count below their total
// comes with an error.
template <typename Buffers>
Task<IoResult> TCPConn::WriteBuffers(const Buffers& buffers) {
  auto write = [&](auto token) { return asio::async_write(socket_, buffers, token); };
  co_return co_await guard_.RunWrite(write);
}

Task<IoResult> TCPConn::Write(ConstBytes data) { co_return co_await WriteBuffers(asio::buffer(data)); }

Task<IoResult> TCPConn::WriteBoth(ConstBytes first, ConstBytes second) {
  // The array lives in the coroutine frame until the write ends; the bytes themselves are not
  // joined or copied here.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
  co_return co_await WriteBuffers(buffers);
}

// Takes the read direction's single pending slot, so it must not overlap a Read(); the read
// deadline ends it as it would a read.
Task<Error> TCPConn::WaitReadable() {
  auto wait = [&](auto token) { return socket_.async_wait(tcp::socket::wait_read, token); };
  IoResult waited = co_await guard_.RunRead(wait);
  co_return waited.err;
}

Task<Error> TCPConn::WaitWritable() {
  auto wait = [&](auto token) { return socket_.async_wait(tcp::socket::wait_write, token); };
  IoResult waited = co_await guard_.RunWrite(wait);
  co_return waited.err;
}

// Tries the routes in order: a splice for a TCP source, a bounded splice for a limited TCP source,
// the source's own WriteTo(), then a plain buffer.
Task<CopyResult> TCPConn::ReadFrom(Reader& source) {
  if (auto* tcp_source = dynamic_cast<TCPConn*>(&source)) co_return co_await SpliceTCP(*this, *tcp_source);
  if (auto* limited = dynamic_cast<LimitedReader*>(&source)) {
    if (auto* tcp_source = dynamic_cast<TCPConn*>(&limited->Source())) {
      CopyResult copied = co_await SpliceTCP(*this, *tcp_source, limited->Left());
      // The splice reads the socket behind the limiter's back, so the limiter is told how much
      // went by, also when the copy failed midway: with 1000 left and 600 moved, it hears 600.
      limited->Consumed(static_cast<uint64_t>(copied.n));
      co_return copied;
    }
  }
  // Not Copy: that would come straight back here.
  if (auto* writer_to = dynamic_cast<WriterTo*>(&source)) co_return co_await writer_to->WriteTo(*this);
  co_return co_await CopyBuffer(*this, source);
}

Error TCPConn::Close() {
  // The flag is set before the socket closes, so operations that the close aborts report ErrClosed
  // rather than a bare abort.
  if (!guard_.MarkClosed()) return ErrClosed();
  boost::system::error_code ec;
  socket_.close(ec);
  return FromBoost(ec);
}

Error TCPConn::Shutdown(tcp::socket::shutdown_type what) {
  if (guard_.Closed()) return ErrClosed();
  boost::system::error_code ec;
  socket_.shutdown(what, ec);
  return FromBoost(ec);
}

Error TCPConn::CloseRead() { return Shutdown(tcp::socket::shutdown_receive); }
Task<Error> TCPConn::CloseWrite() { co_return Shutdown(tcp::socket::shutdown_send); }

Error TCPConn::SetDeadline(TimePoint deadline) {
  guard_.SetDeadline(deadline);
  return {};
}

Error TCPConn::SetReadDeadline(TimePoint deadline) {
  guard_.SetReadDeadline(deadline);
  return {};
}

Error TCPConn::SetWriteDeadline(TimePoint deadline) {
  guard_.SetWriteDeadline(deadline);
  return {};
}

namespace {
Task<Result<StreamConnPtr>> Connect(std::string address, bool refuseNamesOfThisMachine) {
  Task<Result<std::vector<tcp::endpoint>>> lookup =
      refuseNamesOfThisMachine ? ResolveToDial<tcp>(address) : Resolve<tcp>(address);
  auto endpoints = co_await std::move(lookup);
  if (!endpoints) co_return Fail(endpoints.error());
  tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the resolved endpoints in turn until one connects; if none does, the error is that of
  // the last attempt.
  auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, kUseTuple);
  if (ec) co_return Fail(FromBoost(ec));
  // Without it the connection still works; it only notices a dead path later.
  SetKeepAlive(socket);
  co_return std::make_shared<TCPConn>(std::move(socket));
}
}  // namespace

Task<Result<StreamConnPtr>> TCPDialer::DialStream(Context ctx, std::string address) const {
  co_return co_await RunUnder(ctx, Connect(std::move(address), RefuseNamesOfThisMachine));
}

}  // namespace corvane::transport
