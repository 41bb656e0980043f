#pragma once

#include <string_view>

#include "http/bounded_parser.h"

namespace corvane::http {

// Why the request whose head `parser` has read must be refused before any of
// it is served, or empty when it may be served. Where this server and a
// destination could see a body end in different places, one request could
// carry another past the proxy (RFC 9112 section 6.3): a request that names
// a transfer coding must end it with chunked, and an HTTP/1.0 request may
// name none. The Host field must appear once (RFC 9112 section 3.2); a
// CONNECT request, whose request line names its authority, may leave it out.
std::string_view FramingFault(const RequestParser& parser);

}  // namespace corvane::http
