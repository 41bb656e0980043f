#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "dns/message.h"
#include "transport/connection.h"

namespace corvane::dns {

// Whether two wire-form names are equal, ASCII letters compared without
// regard to case and every other byte exactly.
bool equalASCIIName(ConstBytes a, ConstBytes b);

// Whether a reply answers the request with `id` for the question whose name
// has the wire form `name`; the first failed check, as a plain error.
Error checkResponse(uint16_t id, const Question& question, ConstBytes name, const Message& reply);

// One request as a datagram, then datagrams until one answers it: replies
// that do not decode or do not match are dropped and the wait goes on, until
// a read fails (normally at the connection's deadline). Neither opens nor
// closes the connection.
Task<Result<MessagePtr>> queryDatagram(transport::Connection& conn, const Question& question);

// One length-prefixed request and one length-prefixed reply over a stream.
Task<Result<MessagePtr>> queryStream(transport::Connection& conn, const Question& question);

// `address` with `defaultPort` when it names none ("[::1]" too).
std::string ensurePort(std::string_view address, std::string_view defaultPort);

}  // namespace corvane::dns
