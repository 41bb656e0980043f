#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "core/io.h"
#include "transport/websocket/read_buffer.h"

// The client's side of the opening handshake (RFC 6455 section 4.1).
namespace corvane::websocket {

// What a "ws" URL says about the request: the Host header (port as written),
// the request target in origin form, and the address to connect to.
struct handshakeTarget {
  std::string host;
  std::string target;
  std::string address;
};
Result<handshakeTarget> parseTarget(std::string_view url);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
Result<std::string> newChallengeKey();
// The Sec-WebSocket-Accept a server must answer `challengeKey` with.
std::string acceptKey(std::string_view challengeKey);

// The GET request asking for the upgrade, with `headers` after the
// protocol's own.
std::string handshakeRequest(const handshakeTarget& target, std::string_view challengeKey,
                             const boost::beast::http::fields& headers);

// Reads the server's answer head into `buffer` and checks it. Bytes after the
// head are the start of the frames and stay in `buffer`.
Task<Error> readHandshakeResponse(Reader& conn, readBuffer& buffer, std::string_view challengeKey);

const Error& ErrBadHandshake();  // "websocket: bad handshake"

}  // namespace corvane::websocket
