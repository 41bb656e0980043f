#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>

#include "socksproxy/udp/association.h"
#include "socksproxy/udp/packet_side.h"
#include "transport/dialers.h"

namespace corvane::socksproxy {

class HeadReader;

struct ServerOptions {
  // A greeting and request must arrive whole within this time of their
  // first byte.
  Clock::duration head_timeout = std::chrono::seconds(60);
  // More UDP associations at once are refused.
  size_t max_associations = 256;
  AssociationOptions association;
};

// SOCKS5 (no authentication; CONNECT and UDP ASSOCIATE) and SOCKS4/4a
// (CONNECT) through the proxy's chain. Tunnels and associations are not
// tracked: like the HTTP proxy's tunnels, they end with the process.
class Server {
 public:
  // `packets` may be null: the chain has no packet side, and UDP ASSOCIATE
  // is answered "command not supported".
  Server(transport::StreamDialerPtr dialer, PacketSidePtr packets, ServerOptions options = {});

  // Serves one client connection; `received` holds what was already read
  // from it, at least its first byte.
  Task<void> ServeConn(transport::StreamConnPtr conn, boost::beast::flat_buffer received);

  const RelayStats& Stats() const { return *stats_; }

 private:
  Task<void> ServeSocks5(transport::StreamConnPtr conn, HeadReader& head);
  Task<void> ServeSocks4(transport::StreamConnPtr conn, HeadReader& head);
  Task<void> Associate(transport::StreamConnPtr conn, uint16_t client_port);

  transport::StreamDialerPtr dialer_;
  PacketSidePtr packets_;
  ServerOptions options_;
  std::shared_ptr<RelayStats> stats_;
};

}  // namespace corvane::socksproxy
