#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "tlsfrag:N": the first TLS record of each connection of the dialer built
// from the previous part is sent as two records, split N payload bytes from
// the front (N > 0) or -N from the end (N < 0).
void registerTLSFragStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                 BuildFunc<transport::StreamDialer> newSD);

}  // namespace corvane::config
