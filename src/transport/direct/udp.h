#pragma once

#include <boost/asio/ip/udp.hpp>

#include "transport/dialers.h"
#include "transport/direct/deadline.h"

namespace corvane::transport {

// The socket and deadlines shared by the connected and unconnected forms.
class UDPSocketBase {
 protected:
  explicit UDPSocketBase(boost::asio::ip::udp::socket socket);
  Error CloseSocket();
  NetAddrPtr Local() const;

  boost::asio::ip::udp::socket socket_;
  SocketGuard guard_;
};

// A connected datagram channel: one datagram per Read and per Write.
class UDPConn final : public Connection, private UDPSocketBase {
 public:
  explicit UDPConn(boost::asio::ip::udp::socket socket);

  Task<IoResult> Read(Bytes buffer) override;
  Task<IoResult> Write(ConstBytes datagram) override;
  Error Close() override { return CloseSocket(); }
  NetAddrPtr LocalAddr() const override { return Local(); }
  NetAddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint deadline) override {
    guard_.SetDeadline(deadline);
    return {};
  }
  Error SetReadDeadline(TimePoint deadline) override {
    guard_.SetReadDeadline(deadline);
    return {};
  }
  Error SetWriteDeadline(TimePoint deadline) override {
    guard_.SetWriteDeadline(deadline);
    return {};
  }

 private:
  NetAddrPtr remote_;
};

// An unconnected datagram socket.
class UDPPacketConn final : public PacketConnection, private UDPSocketBase {
 public:
  explicit UDPPacketConn(boost::asio::ip::udp::socket socket);

  Task<PacketReadResult> ReadFrom(Bytes buffer) override;
  // `to` must be an IP address; names are resolved by the layers above.
  Task<IoResult> WriteTo(ConstBytes datagram, NetAddrPtr to) override;
  Error Close() override { return CloseSocket(); }
  NetAddrPtr LocalAddr() const override { return Local(); }
  Error SetDeadline(TimePoint deadline) override {
    guard_.SetDeadline(deadline);
    return {};
  }
  Error SetReadDeadline(TimePoint deadline) override {
    guard_.SetReadDeadline(deadline);
    return {};
  }
  Error SetWriteDeadline(TimePoint deadline) override {
    guard_.SetWriteDeadline(deadline);
    return {};
  }
};

// A connected UDP socket; a host name that resolves only to this machine is
// refused (see ResolveToDial).
class UDPDialer final : public PacketDialer {
 public:
  Task<Result<ConnectionPtr>> DialPacket(Context ctx, std::string address) const override;
};

class UDPListener final : public PacketListener {
 public:
  UDPListener() = default;
  explicit UDPListener(std::string address) : Address(std::move(address)) {}
  Task<Result<PacketConnectionPtr>> ListenPacket(Context ctx) const override;

  // Local address to bind; empty binds all local addresses on a system-chosen port.
  const std::string Address;
};

}  // namespace corvane::transport
