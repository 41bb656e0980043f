#pragma once

#include <cstdint>
#include <vector>

#include "transport/connection.h"

namespace corvane::transport {

// Relays bytes both ways between a client and the target dialed for it, the
// same for every inbound protocol. `early` holds bytes the client sent before
// the tunnel opened; they reach the target first. A client that ends its side
// cleanly half-closes the target, which may still answer; a client that fails
// takes the whole tunnel down. The tunnel ends when the target's side ends,
// and both connections are closed then. Between plain TCP connections the
// bytes move inside the kernel.
Task<void> Tunnel(StreamConnPtr client, std::vector<uint8_t> early, StreamConnPtr target);

}  // namespace corvane::transport
