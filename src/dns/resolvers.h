#pragma once

#include <string>

#include "dns/resolver.h"
#include "transport/dialers.h"

namespace corvane::dns {

// DNS over UDP to `resolverAddr` (port 53 unless it names one), one datagram
// socket per query through `pd`. A truncated reply comes back as it is.
ResolverPtr NewUDPResolver(transport::PacketDialerPtr pd, std::string resolverAddr);

// DNS over TCP to `resolverAddr` (port 53 unless it names one), one
// connection per query through `sd`.
ResolverPtr NewTCPResolver(transport::StreamDialerPtr sd, std::string resolverAddr);

}  // namespace corvane::dns
