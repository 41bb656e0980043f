#pragma once

#include "dns/resolver.h"
#include "core/result.h"
#include "transport/dialers.h"

namespace corvane::dns {

// A stream dialer that resolves host names through `resolver`, asking for
// AAAA and A records at once, and races connections to the addresses found
// through `dialer` (Happy Eyeballs). Every dial resolves afresh.
Result<transport::StreamDialerPtr> NewStreamDialer(ResolverPtr resolver, transport::StreamDialerPtr dialer);

}  // namespace corvane::dns
