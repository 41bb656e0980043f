#pragma once

#include <string>

#include "core/result.h"
#include "socksproxy/head_reader.h"

namespace corvane::socksproxy {

// Reads a SOCKS4 or SOCKS4a CONNECT request and gives its "host:port": an
// IPv4 address, or the host name a 4a request names. The user id is read
// and ignored. Any other command, and a user id or name longer than any
// client sends, fails.
Task<Result<std::string>> Socks4Request(HeadReader& head);

}  // namespace corvane::socksproxy
