/*
 * Turns a packet listener's unconnected socket into a connection with one peer, filtering by
 * sender on each read.
 */
#include "transport/packet_listener_dialer.h"

#include "transport/address/address.h"

namespace corvane::transport {

Task<IoResult> boundPacketConn::Read(Bytes buffer) {
  for (;;) {
    PacketReadResult read = co_await conn_->ReadFrom(buffer);
    if (read.err) co_return IoResult{read.n, read.err};
    if (!read.from) continue;
    // Compares pointers, not texts; lastPeer_ starts null, but a null sender was skipped above.
    if (read.from == lastPeer_) co_return IoResult{read.n, {}};
    if (read.from->String() == peer_) {
      lastPeer_ = std::move(read.from);
      co_return IoResult{read.n, {}};
    }
  }
}

Task<Result<ConnectionPtr>> PacketListenerDialer::DialPacket(Context ctx, std::string address) const {
  // Done before the socket is opened, so an address that fails here opens none.
  auto remoteAddr = MakeNetAddr("udp", address);
  if (!remoteAddr) co_return Fail(remoteAddr.error());
  auto conn = co_await Listener->ListenPacket(std::move(ctx));
  if (!conn) co_return Fail(Errorf("could not create PacketConn: {}", conn.error()));
  co_return std::make_shared<boundPacketConn>(std::move(*conn), std::move(*remoteAddr));
}

}  // namespace corvane::transport
