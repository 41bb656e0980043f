#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "core/context.h"
#include "transport/connection.h"

namespace corvane::http {

// Accepts on `listener` and hands each connection to `serve`, until the
// listener is closed (or fails for good) with the error that ends the loop.
// Failed accepts that pass (out of descriptors, say) are retried at the pace
// of an AcceptBackoff whose lines start with `name`.
Task<Error> AcceptLoop(boost::asio::ip::tcp::acceptor& listener, std::string name,
                       std::function<void(transport::StreamConnPtr)> serve);

}  // namespace corvane::http
