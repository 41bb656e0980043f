#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "socksproxy/head_reader.h"
#include "transport/connection.h"

namespace corvane::socksproxy {

enum class Socks5Command : uint8_t { kConnect = 1, kBind = 2, kUDPAssociate = 3 };

struct Socks5Request {
  Socks5Command command;
  // "host:port" as the client named it.
  std::string target;
  uint16_t port = 0;
};

// Negotiates "no authentication" and reads a CONNECT or UDP ASSOCIATE
// request. What RFC 1928 has an answer for (no acceptable method, an
// unsupported command or address type) is answered before the failure is
// returned; the caller then closes the connection.
Task<Result<Socks5Request>> Socks5Handshake(HeadReader& head, transport::StreamConn& conn);

}  // namespace corvane::socksproxy
