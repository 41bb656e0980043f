#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::tls {

// `name` without one trailing dot: "example.com." names the same host as
// "example.com", but only the second is a server name (RFC 6066 section 3)
// and a name a certificate may carry.
std::string_view WithoutTrailingDot(std::string_view name);

// Names the server in the handshake (SNI): `name` without a trailing dot,
// and nothing when that is empty or an IP literal, which SNI cannot carry.
Error SendServerName(SSL* ssl, std::string_view name);

}  // namespace corvane::tls
