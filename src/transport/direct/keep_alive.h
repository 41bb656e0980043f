#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "core/error.h"

namespace corvane::transport {

// TCP keep-alive on outgoing connections. An idle connection sends its first
// probe after kKeepAliveIdle, and while probes go unanswered one every
// kKeepAliveInterval; after kKeepAliveProbes unanswered ones (the count
// Windows always uses) the connection fails. So a tunnel whose path died is
// given up within two minutes of idleness, and a healthy idle one costs one
// small probe every half minute, which also keeps the NAT mappings on its
// way from expiring.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{9};
inline constexpr int kKeepAliveProbes = 10;

// Turns keep-alive on with the timings above: the operating system's calls,
// one file per platform.
Error SetKeepAlive(boost::asio::ip::tcp::socket& socket);

}  // namespace corvane::transport
