#pragma once

#include <string>

#include "dns/resolver.h"
#include "transport/dialers.h"

namespace corvane::dns {

// DNS over HTTPS (RFC 8484, POST) to `url`, every connection going to
// `resolverAddr` (port 443 unless it names one) through `sd` whatever host
// the URL names; the URL's host is still the name TLS verifies and the HTTP
// request carries. HTTP/2 is offered and HTTP/1.1 taken when the server
// prefers it. One HTTP client per resolver keeps its connections for later
// queries.
ResolverPtr NewHTTPSResolver(transport::StreamDialerPtr sd, std::string resolverAddr, std::string url);

}  // namespace corvane::dns
