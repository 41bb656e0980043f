#pragma once

#include <memory>
#include <string>

#include "transport/dialers.h"

namespace corvane::transport {

// A datagram Connection with one peer over an unconnected socket of its own:
// datagrams from any other sender are dropped. Closing it closes the socket.
class boundPacketConn final : public Connection {
 public:
  boundPacketConn(PacketConnectionPtr conn, NetAddrPtr remoteAddr)
      : conn_(std::move(conn)), remoteAddr_(std::move(remoteAddr)), peer_(remoteAddr_->String()) {}

  // The next datagram from the peer; senders are told apart by the string
  // form of their address, so a peer named by host name matches no IP.
  Task<IoResult> Read(Bytes buffer) override;
  Task<IoResult> Write(ConstBytes datagram) override { return conn_->WriteTo(datagram, remoteAddr_); }
  Error Close() override { return conn_->Close(); }
  NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddrPtr RemoteAddr() const override { return remoteAddr_; }
  Error SetDeadline(TimePoint deadline) override { return conn_->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return conn_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return conn_->SetWriteDeadline(deadline); }

  // The socket beneath, with its own operations to and from any address.
  const PacketConnectionPtr& PacketConn() const { return conn_; }

 private:
  PacketConnectionPtr conn_;
  NetAddrPtr remoteAddr_;
  const std::string peer_;
  // The last sender found to be the peer: a socket that hands out one
  // address object per sender is then checked without comparing texts.
  NetAddrPtr lastPeer_;
};

// Makes a packet dialer of a packet listener: every dial opens a fresh
// socket bound to the address dialed.
class PacketListenerDialer final : public PacketDialer {
 public:
  explicit PacketListenerDialer(PacketListenerPtr listener) : Listener(std::move(listener)) {}

  Task<Result<ConnectionPtr>> DialPacket(Context ctx, std::string address) const override;

  const PacketListenerPtr Listener;
};

}  // namespace corvane::transport
