#pragma once

#include <memory>

#include "transport/address/socks_address_cache.h"
#include "transport/dialers.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace corvane::shadowsocks {

// The size of every datagram buffer, sent or received.
inline constexpr size_t clientUDPBufferSize = 16384;

// An unconnected datagram socket over one datagram channel to a Shadowsocks
// server: each datagram carries its target (out) or source (in) address and
// is sealed with a salt of its own.
class packetConn final : public transport::PacketConnection {
 public:
  packetConn(transport::ConnectionPtr conn, EncryptionKeyPtr key)
      : Conn(std::move(conn)), key_(std::move(key)), sealing_(*key_), opening_(*key_) {}

  Task<transport::PacketReadResult> ReadFrom(Bytes buffer) override;
  Task<IoResult> WriteTo(ConstBytes datagram, transport::NetAddrPtr to) override;
  Error Close() override { return Conn->Close(); }
  transport::NetAddrPtr LocalAddr() const override { return Conn->LocalAddr(); }
  Error SetDeadline(TimePoint deadline) override { return Conn->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return Conn->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return Conn->SetWriteDeadline(deadline); }

  const transport::ConnectionPtr Conn;

 private:
  Result<transport::NetAddrPtr> sourceOf(ConstBytes encoded);

  EncryptionKeyPtr key_;
  // Datagrams always take fully random salts, whatever a stream's prefix.
  BufferedRandomSalts salts_;
  // One per direction, so a read and a write never share a cipher context.
  SaltedAEADs sealing_;
  SaltedAEADs opening_;
  transport::DestinationEncodingCache destinations_;
  transport::SourceAddressCache sources_;
};

// Opens a new channel to the server through `endpoint` for every socket.
class packetListener final : public transport::PacketListener {
 public:
  packetListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key)
      : endpoint_(std::move(endpoint)), key_(std::move(key)) {}

  Task<Result<transport::PacketConnectionPtr>> ListenPacket(Context ctx) const override;

 private:
  transport::PacketEndpointPtr endpoint_;
  EncryptionKeyPtr key_;
};

Result<std::shared_ptr<packetListener>> NewPacketListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key);

}  // namespace corvane::shadowsocks
