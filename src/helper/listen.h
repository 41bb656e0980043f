#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "core/asio.h"
#include "core/result.h"

namespace corvane::helper {

// A listener on "host:port". An empty host means every local address, IPv6
// and IPv4 alike; a name listens on the first of its addresses that binds.
Task<Result<std::shared_ptr<asio::ip::tcp::acceptor>>> Listen(std::string address);

}  // namespace corvane::helper
