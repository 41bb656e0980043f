#pragma once

#include <string>

#include "config/provider.h"
#include "dns/resolver.h"
#include "transport/dialers.h"

namespace corvane::config {

// "do53:address=HOST[:PORT]": resolves every host name through a DNS server
// over UDP (through the packet dialer built from the previous part), asking
// again over TCP (through the stream dialer) when the answer comes back
// truncated, and races the addresses found through the stream dialer.
void registerDO53StreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                              BuildFunc<transport::StreamDialer> newSD, BuildFunc<transport::PacketDialer> newPD);

// The UDP-then-TCP resolver of a do53 part.
Result<dns::ResolverPtr> newDO53Resolver(const Config& config, transport::StreamDialerPtr sd,
                                         transport::PacketDialerPtr pd);

}  // namespace corvane::config
