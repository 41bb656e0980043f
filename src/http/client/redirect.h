#pragma once

#include <optional>
#include <string>

#include "http/client/client.h"

namespace corvane::http {

// The request a redirect answer leads to, or nullopt when `response` is the
// one to return: not a redirect, no Location, or a 307/308 that would need
// the already streamed body again. 301, 302 and 303 turn every method but
// GET and HEAD into a bodiless GET; 307 and 308 keep it. Credentials and
// cookies stay behind when the new host is neither `first_host` nor below it.
// A redirect to localhost or to an IP literal of this machine fails with
// ErrResolvesToThisMachine unless `first_host` named this machine too.
Result<std::optional<ClientRequest>> RedirectRequest(const ClientRequest& request, const ClientResponse& response,
                                                     const std::string& first_host);

}  // namespace corvane::http
