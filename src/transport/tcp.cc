/*
 * Implements a TCP stream connection over a Boost.Asio socket, and the dialer that resolves an
 * address, connects and wraps the socket. Reads and writes follow one pattern: refuse if closed or
 * past the deadline, start the socket operation with the token of that direction's deadline, end
 * the operation there, then let the deadline object translate the error. The two directions have
 * separate deadlines, while closed_ is shared by both.
 */
#include "transport/tcp.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "core/await_context.h"
#include "transport/address.h"
#include "transport/resolve.h"
#include "transport/splice.h"

namespace corvane::transport {

using boost::asio::ip::tcp;

namespace {
NetAddrPtr EndpointAddr(const tcp::socket& socket, bool local) {
  boost::system::error_code ec;
  auto endpoint = local ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
  return MakeTCPAddr(ec ? tcp::endpoint() : endpoint);
}
}  // namespace

// The initializers after the first read socket_, not the parameter, which has been moved from by
// then; socket_ must therefore stay declared before them. The addresses are taken once here, so
// they do not depend on the socket still being open.
TCPConn::TCPConn(tcp::socket socket)
    : socket_(std::move(socket)),
      local_(EndpointAddr(socket_, true)),
      remote_(EndpointAddr(socket_, false)),
      read_deadline_(socket_.get_executor()),
      write_deadline_(socket_.get_executor()) {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

Task<IoResult> TCPConn::Read(Bytes buffer) {
  // Closed is tested before the deadline, so a closed connection reports ErrClosed even when its
  // deadline has also passed.
  if (closed_) co_return IoResult{0, ErrClosed()};
  if (read_deadline_.Expired()) co_return IoResult{0, ErrTimeout()};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), read_deadline_.Token());
  read_deadline_.EndOperation();
  // closed_ is read after the wait, so a Close that happened while the read was pending is taken
  // into account in the error.
  co_return IoResult{n, ec ? read_deadline_.ErrorFor(ec, closed_) : Error()};
}

// The buffers are held by reference across the suspension, so callers await this in the expression
// or scope that owns them. async_write goes on until everything is sent or an error occurs; on
// error n still counts the bytes that were sent before it.
template <typename Buffers>
Task<IoResult> TCPConn::WriteBuffers(const Buffers& buffers) {
  if (closed_) co_return IoResult{0, ErrClosed()};
  if (write_deadline_.Expired()) co_return IoResult{0, ErrTimeout()};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, write_deadline_.Token());
  write_deadline_.EndOperation();
  co_return IoResult{n, ec ? write_deadline_.ErrorFor(ec, closed_) : Error()};
}

Task<IoResult> TCPConn::Write(ConstBytes data) { co_return co_await WriteBuffers(asio::buffer(data)); }

Task<IoResult> TCPConn::WriteBoth(ConstBytes first, ConstBytes second) {
  // One gathered write covers both pieces without joining them in memory: 5 and 100 bytes are
  // reported as one count of up to 105.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
  co_return co_await WriteBuffers(buffers);
}

Task<Error> TCPConn::WaitReadable() {
  if (closed_) co_return ErrClosed();
  if (read_deadline_.Expired()) co_return ErrTimeout();
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, read_deadline_.Token());
  read_deadline_.EndOperation();
  co_return ec ? read_deadline_.ErrorFor(ec, closed_) : Error();
}

Task<Error> TCPConn::WaitWritable() {
  if (closed_) co_return ErrClosed();
  if (write_deadline_.Expired()) co_return ErrTimeout();
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, write_deadline_.Token());
  write_deadline_.EndOperation();
  co_return ec ? write_deadline_.ErrorFor(ec, closed_) : Error();
}

// Picks the first route that fits: SpliceTCP for another TCPConn, the source's own WriteTo, and a
// plain buffered copy for the rest.
Task<CopyResult> TCPConn::ReadFrom(Reader& source) {
  if (auto* tcp_source = dynamic_cast<TCPConn*>(&source)) co_return co_await SpliceTCP(*this, *tcp_source);
  // Not Copy: that would come straight back here.
  if (auto* writer_to = dynamic_cast<WriterTo*>(&source)) co_return co_await writer_to->WriteTo(*this);
  co_return co_await CopyBuffer(*this, source);
}

Error TCPConn::Close() {
  if (closed_) return ErrClosed();
  // Set before the socket closes, because closing aborts pending operations and their coroutines
  // look at closed_ when they resume.
  closed_ = true;
  read_deadline_.Set({});
  write_deadline_.Set({});
  boost::system::error_code ec;
  socket_.close(ec);
  return FromBoost(ec);
}

// Leaves closed_ alone, so after CloseWrite the peer sees the end of the stream while reading here
// still works.
Error TCPConn::Shutdown(tcp::socket::shutdown_type what) {
  if (closed_) return ErrClosed();
  boost::system::error_code ec;
  socket_.shutdown(what, ec);
  return FromBoost(ec);
}

Error TCPConn::CloseRead() { return Shutdown(tcp::socket::shutdown_receive); }
Error TCPConn::CloseWrite() { return Shutdown(tcp::socket::shutdown_send); }

Error TCPConn::SetDeadline(TimePoint deadline) {
  read_deadline_.Set(deadline);
  write_deadline_.Set(deadline);
  return {};
}

Error TCPConn::SetReadDeadline(TimePoint deadline) {
  read_deadline_.Set(deadline);
  return {};
}

Error TCPConn::SetWriteDeadline(TimePoint deadline) {
  write_deadline_.Set(deadline);
  return {};
}

namespace {
Task<Result<StreamConnPtr>> Connect(std::string address) {
  auto endpoints = co_await Resolve<tcp>(address);
  if (!endpoints) co_return Fail(endpoints.error());
  tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the resolved endpoints in turn until one accepts; ec is set only when none did.
  auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, kUseTuple);
  if (ec) co_return Fail(FromBoost(ec));
  co_return std::make_shared<TCPConn>(std::move(socket));
}
}  // namespace

Task<Result<StreamConnPtr>> TCPDialer::DialStream(Context ctx, std::string address) const {
  // The context covers all of Connect, so the name lookup counts against it as well as the
  // connection attempt.
  co_return co_await RunUnder(ctx, Connect(std::move(address)));
}

}  // namespace corvane::transport
