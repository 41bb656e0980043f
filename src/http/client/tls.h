#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "core/asio.h"
#include "core/context.h"
#include "core/result.h"

namespace corvane::http {

// The TLS settings every https connection of a client shares: those of
// every TLS client here (tls::ApplyClientSettings), and "http/1.1" offered by
// ALPN, after "h2" with `offer_http2`. Servers are checked against the
// system's trusted roots, or, when `extra_roots` (PEM) are given, against
// those and the roots where OpenSSL keeps them.
Result<std::shared_ptr<boost::asio::ssl::context>> NewClientTLSContext(const std::string& extra_roots,
                                                                       bool offer_http2);

// Names the server for SNI (host names only) and attaches the check of its
// certificate for `host`, the check every TLS client here makes.
Error ConfigureClientTLS(SSL* ssl, const std::string& host);

// When the handshake of `ssl` stopped for the check of the server's
// certificate: runs it and returns true, for the handshake to be resumed. A
// check still waiting when `ctx` ends fails with the Context's error.
Task<bool> RunWaitingCheck(SSL* ssl, Context ctx);

// The Error for a failed TLS operation: the check's rejection of the server
// when that is what failed, else OpenSSL's text.
Error TLSError(const boost::system::error_code& ec, SSL* ssl);

}  // namespace corvane::http
