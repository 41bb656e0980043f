#pragma once

#include <string>

#include "config/provider.h"
#include "transport/dialers.h"

namespace corvane::config {

// "split:LIST": the dialer built from the previous part, with the outgoing
// bytes of each connection cut at the positions LIST gives. LIST is a
// comma-separated list of entries, BYTES or COUNT*BYTES (COUNT segments of
// BYTES bytes each), e.g. "100,5*2".
void registerSplitStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                               BuildFunc<transport::StreamDialer> newSD);

}  // namespace corvane::config
