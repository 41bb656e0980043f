#pragma once

#include <memory>

#include "core/asio.h"
#include "transport/address/socks_address_cache.h"
#include "transport/dialers.h"

namespace corvane::socks5 {

// The size of every datagram buffer, sent or received.
inline constexpr size_t clientUDPBufferSize = 16384;

// An unconnected datagram socket over a SOCKS5 UDP association: each datagram
// to or from the relay carries the UDP request header. The association lasts
// while its control connection is open; once the server closes that, reads
// and writes fail instead of waiting on a relay that will not answer.
class packetConn final : public transport::PacketConnection {
 public:
  struct association;
  explicit packetConn(std::shared_ptr<association> state) : association_(std::move(state)) {}
  ~packetConn() override;

  Task<transport::PacketReadResult> ReadFrom(Bytes buffer) override;
  Task<IoResult> WriteTo(ConstBytes payload, transport::NetAddrPtr to) override;
  // Closes the control connection, then the relay connection.
  Error Close() override;
  transport::NetAddrPtr LocalAddr() const override;
  Error SetDeadline(TimePoint deadline) override;
  Error SetReadDeadline(TimePoint deadline) override;
  Error SetWriteDeadline(TimePoint deadline) override;

 private:
  Result<transport::NetAddrPtr> readSource(ConstBytes& rest);

  std::shared_ptr<association> association_;
  transport::DestinationEncodingCache destinations_;
  transport::SourceAddressCache sources_;
};

// The packet connection of an association with relay connection `pc` and
// control connection `sc`; `sc` is watched on `executor` until either closes.
std::shared_ptr<packetConn> newPacketConn(const asio::any_io_executor& executor, transport::ConnectionPtr pc,
                                          transport::StreamConnPtr sc);

}  // namespace corvane::socks5
