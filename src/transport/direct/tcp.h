#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "transport/dialers.h"
#include "transport/direct/deadline.h"

namespace corvane::transport {

// A TCP connection with no-delay on, both half-closes and deadlines.
class TCPConn final : public StreamConn, public GatherWriter, public ReaderFrom, public ReadableWaiter {
 public:
  explicit TCPConn(boost::asio::ip::tcp::socket socket);

  Task<IoResult> Read(Bytes buffer) override;
  Task<IoResult> Write(ConstBytes data) override;
  // One gather write: both buffers leave in a single send where the kernel takes them.
  Task<IoResult> WriteBoth(ConstBytes first, ConstBytes second) override;
  // From another TCP connection (alone or under a LimitedReader) the bytes
  // move inside the kernel; from anything else through the source's WriteTo
  // or a buffer.
  Task<CopyResult> ReadFrom(Reader& source) override;

  // Wait until the socket can be read or written without blocking, honouring
  // the deadline of that direction and Close.
  Task<Error> WaitReadable() override;
  Task<Error> WaitWritable();

  Error Close() override;
  Error CloseRead() override;
  Task<Error> CloseWrite() override;
  NetAddrPtr LocalAddr() const override { return local_; }
  NetAddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint deadline) override;
  Error SetReadDeadline(TimePoint deadline) override;
  Error SetWriteDeadline(TimePoint deadline) override;

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  template <typename Buffers>
  Task<IoResult> WriteBuffers(const Buffers& buffers);
  Error Shutdown(boost::asio::ip::tcp::socket::shutdown_type what);

  boost::asio::ip::tcp::socket socket_;
  NetAddrPtr local_;
  NetAddrPtr remote_;
  SocketGuard guard_;
};

// Dials TCP with the system resolver; the Context bounds the whole attempt.
class TCPDialer final : public StreamDialer {
 public:
  Task<Result<StreamConnPtr>> DialStream(Context ctx, std::string address) const override;

  // A host name that resolves only to this machine is refused (see
  // ResolveToDial), as a chain must; a probe of this program's own listener
  // turns that off.
  bool RefuseNamesOfThisMachine = true;
};

}  // namespace corvane::transport
