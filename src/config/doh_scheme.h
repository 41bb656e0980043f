#pragma once

#include <string>

#include "config/provider.h"
#include "dns/resolver.h"
#include "transport/dialers.h"

namespace corvane::config {

// "doh:name=NAME[&address=HOST[:PORT]]": resolves every host name through
// DNS over HTTPS at https://NAME:PORT/dns-query, connecting to the address
// (the name by default; port 443 unless given) through the stream dialer
// built from the previous part, and races the addresses found through it.
void registerDOHStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                             BuildFunc<transport::StreamDialer> newSD);

// The HTTPS resolver of a doh part.
Result<dns::ResolverPtr> newDOHResolver(const Config& config, transport::StreamDialerPtr sd);

}  // namespace corvane::config
