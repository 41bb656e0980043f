/*
 * Builds options that each overwrite one ClientConfig field whatever the host is, so of two
 * options for the same field the one applied last wins.
 */
#include "transport/tls/client/client_config.h"

namespace corvane::tls {

ClientOption WithSNI(std::string hostName) {
  return [hostName = std::move(hostName)](const std::string&, ClientConfig& config) { config.ServerName = hostName; };
}

ClientOption WithCertVerifier(CertVerifierPtr verifier) {
  return [verifier = std::move(verifier)](const std::string&, ClientConfig& config) { config.CertVerifier = verifier; };
}

}  // namespace corvane::tls
