#pragma once

#include <string>

#include "transport/dialers.h"
#include "transport/happy_eyeballs/resolution.h"

namespace corvane::transport {

// Dials a host name by looking it up through Resolve and racing connection
// attempts to its IPv6 and IPv4 addresses through Dialer (a default
// TCPDialer when null); each attempt dials an IP literal, so Dialer never
// sees the name. Attempts start 250 ms apart, or sooner when one fails;
// addresses of IPv4 alone wait 50 ms for IPv6 ones. IP literals go straight
// to Dialer.
class HappyEyeballsStreamDialer final : public StreamDialer {
 public:
  HappyEyeballsStreamDialer(StreamDialerPtr dialer, HappyEyeballsResolveFunc resolve);
  Task<Result<StreamConnPtr>> DialStream(Context ctx, std::string address) const override;

  const StreamDialerPtr Dialer;
  const HappyEyeballsResolveFunc Resolve;
};

}  // namespace corvane::transport
