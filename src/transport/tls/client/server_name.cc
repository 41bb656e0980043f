/*
 * Normalizes a host name and puts it in the TLS handshake when it can be sent.
 */
#include "transport/tls/client/server_name.h"

#include "transport/address/address.h"
#include "transport/tls/client/client_context.h"

namespace corvane::tls {

std::string_view WithoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

Error SendServerName(SSL* ssl, std::string_view name) {
  // OpenSSL needs a terminated C string, which a string_view does not guarantee, hence the copy.
  const std::string sent(WithoutTrailingDot(name));
  if (sent.empty() || transport::ParseIP(sent)) return {};
  if (SSL_set_tlsext_host_name(ssl, sent.c_str()) != 1) return OpenSSLError("cannot set the server name");
  return {};
}

}  // namespace corvane::tls
