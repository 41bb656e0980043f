#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/context.h"
#include "http/server/server.h"
#include "socksproxy/server.h"

namespace corvane::helper {

// Accepts on `listener` until it is closed or fails for good, and hands each
// connection to SOCKS (a first byte of 4 or 5, which no HTTP method starts
// with) or to HTTP (anything else). A client that sends nothing within
// `head_timeout` is let go. Accept failures that pass (out of descriptors)
// are retried with a growing pause.
Task<Error> ServeMixedPort(boost::asio::ip::tcp::acceptor& listener, http::Server& http, socksproxy::Server& socks,
                           Clock::duration head_timeout);

}  // namespace corvane::helper
