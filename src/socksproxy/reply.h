#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "transport/net_addr.h"

namespace corvane::socksproxy {

// The reply codes of RFC 1928 that this server sends.
enum class Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTimedOut = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

// The reply for a dial through the chain that failed with `err`. Only the
// kind of failure reaches the client, never its text.
Reply ReplyFor(const Error& err);

// A SOCKS5 reply naming `bound` (an IP address; anything else is sent as
// 0.0.0.0 port 0).
std::vector<uint8_t> Socks5Reply(Reply code, const transport::NetAddr* bound = nullptr);

// A SOCKS4 reply: request granted (0x5A) or rejected (0x5B).
std::array<uint8_t, 8> Socks4Reply(bool granted);

}  // namespace corvane::socksproxy
