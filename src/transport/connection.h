#pragma once

#include <memory>

#include "core/context.h"
#include "core/io.h"
#include "transport/net_addr.h"

namespace corvane::transport {

// A connected byte stream or datagram channel. Deadlines are absolute times
// per direction; a zero TimePoint means none. When a deadline passes, pending
// and later operations in that direction fail with ErrTimeout until it moves.
class Connection : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual NetAddrPtr LocalAddr() const = 0;
  virtual NetAddrPtr RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint deadline) = 0;
  virtual Error SetReadDeadline(TimePoint deadline) = 0;
  virtual Error SetWriteDeadline(TimePoint deadline) = 0;
};

// A byte stream whose two directions can be ended separately.
class StreamConn : public Connection {
 public:
  virtual Error CloseRead() = 0;
  // The peer sees end of stream; this side can still read. A layer that
  // must send something to end its write side (a close alert or frame)
  // sends it before returning.
  virtual Task<Error> CloseWrite() = 0;
};

// Optional capability of a stream: `first` followed by `second` in one write
// operation on the network.
class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  virtual Task<IoResult> WriteBoth(ConstBytes first, ConstBytes second) = 0;
};

struct PacketReadResult {
  size_t n = 0;
  NetAddrPtr from;
  Error err;
};

// An unconnected datagram socket.
class PacketConnection {
 public:
  virtual ~PacketConnection() = default;
  virtual Task<PacketReadResult> ReadFrom(Bytes buffer) = 0;
  virtual Task<IoResult> WriteTo(ConstBytes datagram, NetAddrPtr to) = 0;
  virtual Error Close() = 0;
  virtual NetAddrPtr LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint deadline) = 0;
  virtual Error SetReadDeadline(TimePoint deadline) = 0;
  virtual Error SetWriteDeadline(TimePoint deadline) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;
using StreamConnPtr = std::shared_ptr<StreamConn>;
using PacketConnectionPtr = std::shared_ptr<PacketConnection>;

}  // namespace corvane::transport
