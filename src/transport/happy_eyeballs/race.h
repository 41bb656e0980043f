#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "transport/dialers.h"
#include "transport/happy_eyeballs/resolution.h"

namespace corvane::transport {

struct happyEyeballsDelays {
  // How long addresses of IPv4 alone are held back for IPv6 ones to come.
  Clock::duration resolution = std::chrono::milliseconds(50);
  // How long an attempt runs alone before the next one starts beside it.
  Clock::duration attempt = std::chrono::milliseconds(250);
};

// Looks `host` up through `resolve` and races connection attempts to the
// addresses found, IPv6 first and the families alternating, through
// `dialer`; the first connection wins. Returns only once lookups and attempts
// are all over, or `ctx` ends, and stops whatever is still running then.
Task<Result<StreamConnPtr>> raceHappyEyeballs(StreamDialerPtr dialer, HappyEyeballsResolveFunc resolve, Context ctx,
                                              std::string host, std::string port, happyEyeballsDelays delays = {});

}  // namespace corvane::transport
