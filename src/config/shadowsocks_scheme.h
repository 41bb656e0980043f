#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "ss://...": a Shadowsocks stream dialer reaching the server of the key
// through the dialer built from the previous part.
void registerShadowsocksStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                     BuildFunc<transport::StreamDialer> newSD);

// "ss://..." on the packet side: datagrams to and from any address, each
// sealed with a fresh random salt (a `prefix` option applies to streams
// only), through a datagram channel to the server dialed by the packet
// dialer built from the previous part. The dialer binds each socket to the
// address dialed; the listener leaves it unconnected.
void registerShadowsocksPacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                     BuildFunc<transport::PacketDialer> newPD);
void registerShadowsocksPacketListener(TypeRegistry<transport::PacketListener>& registry, std::string typeID,
                                       BuildFunc<transport::PacketDialer> newPD);

}  // namespace corvane::config
