#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "socks5://[user[:password]@]host:port": a SOCKS5 client reaching its server
// through the dialer built from the previous part.
void registerSOCKS5StreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                BuildFunc<transport::StreamDialer> newSD);

// The same URL on the packet side: UDP associations negotiated over control
// connections from the stream dialer, with the server's relay reached
// through the packet dialer, both built from the previous part. The dialer
// opens one association per dial; the listener one per socket.
void registerSOCKS5PacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                BuildFunc<transport::StreamDialer> newSD, BuildFunc<transport::PacketDialer> newPD);
void registerSOCKS5PacketListener(TypeRegistry<transport::PacketListener>& registry, std::string typeID,
                                  BuildFunc<transport::StreamDialer> newSD, BuildFunc<transport::PacketDialer> newPD);

}  // namespace corvane::config
