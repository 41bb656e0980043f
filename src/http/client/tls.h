#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "core/result.h"

namespace corvane::http {

// The TLS settings every https connection of a client shares: TLS 1.2 or
// later, peers verified against the system's default roots and `extra_roots`
// (PEM, may be empty), and "http/1.1" offered by ALPN, after "h2" with
// `offer_http2`.
Result<std::shared_ptr<boost::asio::ssl::context>> NewClientTLSContext(const std::string& extra_roots,
                                                                       bool offer_http2);

// Names the server for SNI (host names only) and sets the name or address
// its certificate must carry.
Error ConfigureClientTLS(SSL* ssl, const std::string& host);

// The Error for a failed TLS operation: OpenSSL's text, and the verification
// outcome when the certificate was what failed.
Error TLSError(const boost::system::error_code& ec, SSL* ssl);

}  // namespace corvane::http
