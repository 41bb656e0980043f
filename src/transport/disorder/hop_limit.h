#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"

namespace corvane::disorder {

// Which IP header's hop limit a socket option sets: IPv4's time-to-live or
// IPv6's unicast hop limit.
enum class IPVersion { kIPv4, kIPv6 };

// The operating system's socket-option calls, one file per platform.
Result<int> getHopLimit(boost::asio::ip::tcp::socket& socket, IPVersion version);
Error setHopLimit(boost::asio::ip::tcp::socket& socket, IPVersion version, int hopLimit);

}  // namespace corvane::disorder
