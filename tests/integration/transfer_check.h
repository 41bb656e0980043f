#pragma once

#include <string>
#include <vector>

#include "support/process.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"

namespace corvane::testing {

inline constexpr size_t kLargeBody = 64u << 20;

// curl with `args` through `proxy`, bounded by a minute.
ProcessOutcome CurlThrough(const StartedProxy& proxy, std::vector<std::string> args);

// Downloads through a CONNECT tunnel and through forwarding, a small body and
// one of `large` bytes, and uploads one of `large` bytes; every byte must
// come back as sent.
void ExpectByteIdenticalTransfers(const StartedProxy& proxy, const TestOrigin& origin, size_t large = kLargeBody);

}  // namespace corvane::testing
