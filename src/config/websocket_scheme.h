#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "ws:tcp_path=/t&udp_path=/u": streams, or datagrams, in the binary messages
// of a WebSocket connection to the dialed address, opened over the stream
// dialer built from the previous part.
void registerWebsocketStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                   BuildFunc<transport::StreamDialer> newSD);
void registerWebsocketPacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                   BuildFunc<transport::StreamDialer> newSD);

}  // namespace corvane::config
