#pragma once

#include <cstdint>
#include <memory>

#include "core/context.h"
#include "socksproxy/udp/packet_side.h"
#include "transport/connection.h"

namespace corvane::socksproxy {

// What the UDP relay has done, for everyone who asks.
struct RelayStats {
  size_t associations = 0;
  // Datagrams that were not relayed: from a stranger, malformed, too large
  // for the chain or the client, or refused on the way.
  uint64_t dropped_datagrams = 0;
};

struct AssociationOptions {
  // No datagram either way for this long ends the association.
  Clock::duration idle_timeout = std::chrono::minutes(2);
};

// Answers a UDP ASSOCIATE request on `control` and relays datagrams between
// the client and the chain's packet side until `control` closes or the
// association sits idle. Only datagrams from the control connection's peer
// address are taken, and only from `client_port` when it is not 0. All its
// sockets are closed when it returns.
Task<void> RunAssociation(transport::StreamConnPtr control, uint16_t client_port, const PacketSide& packets,
                          AssociationOptions options, std::shared_ptr<RelayStats> stats);

}  // namespace corvane::socksproxy
