#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "tls[:sni=NAME&certname=NAME]": a TLS client over the stream dialed by the
// previous part. `sni` changes the name sent in the handshake, `certname`
// the name the certificate must be valid for.
void registerTLSStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                             BuildFunc<transport::StreamDialer> newSD);

}  // namespace corvane::config
