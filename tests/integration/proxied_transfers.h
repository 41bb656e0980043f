#pragma once

#include <string>
#include <vector>

#include "support/process.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"

namespace corvane::testing {

// curl with `args` through `proxy`, giving up after a minute.
ProcessOutcome CurlThrough(const StartedProxy& proxy, std::vector<std::string> args);

// Downloads 1000 bytes and 64 MiB from `origin` through a CONNECT tunnel and
// through forwarding, and uploads 64 MiB through a tunnel; every byte must
// arrive as it was sent.
void ExpectByteIdenticalTransfers(const StartedProxy& proxy, const TestOrigin& origin);

}  // namespace corvane::testing
