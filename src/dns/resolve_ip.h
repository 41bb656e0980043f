#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "dns/resolver.h"

namespace corvane::dns {

// The addresses of `host` in records of `type` (A or AAAA) in the answer
// section of `resolver`'s reply, in answer order; records of other types
// (a CNAME chain's, for one) are skipped. A reply with a response code other
// than success fails with "got NAME (CODE)"; no addresses is not a failure.
Task<Result<std::vector<boost::asio::ip::address>>> resolveIP(Context ctx, const Resolver& resolver, uint16_t type,
                                                               std::string host);

}  // namespace corvane::dns
