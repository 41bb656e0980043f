#pragma once

#include <openssl/ssl.h>

#include "core/error.h"

namespace corvane::tls {

// The settings every TLS client of this program starts from: TLS 1.2 at
// least (RFC 8996), whatever the security level would allow; the engine's
// security level (kSecurityLevel) for what the handshake negotiates; and the
// server's certificate checked inside the handshake by the CertVerifier
// attached to each connection (CheckInHandshake).
Error ApplyClientSettings(SSL_CTX* ctx);

}  // namespace corvane::tls
