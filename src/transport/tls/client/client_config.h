#pragma once

#include <functional>
#include <string>
#include <vector>

#include "transport/tls/client/session_cache.h"
#include "transport/tls/trust/cert_verifier.h"

namespace corvane::tls {

// The settings of one client connection.
struct ClientConfig {
  // Sent in the handshake as the server name, without a trailing dot (not
  // when it is an address).
  std::string ServerName;
  // ALPN protocols offered, in order; none when empty.
  std::vector<std::string> NextProtos;
  // Where sessions are kept for resumption; none resumes nothing.
  ClientSessionCachePtr SessionCache;
  // None means a StandardCertVerifier for the name the connection was made for.
  CertVerifierPtr CertVerifier;
};

// Edits the configuration of a connection to the (lower-cased) `host`.
using ClientOption = std::function<void(const std::string& host, ClientConfig& config)>;

ClientOption WithSNI(std::string hostName);
ClientOption WithCertVerifier(CertVerifierPtr verifier);

}  // namespace corvane::tls
