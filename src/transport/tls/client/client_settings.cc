/*
 * Applies the common client settings to an SSL_CTX; if the minimum version cannot be set, it
 * returns before the security level and certificate check are put in place.
 */
#include "transport/tls/client/client_settings.h"

#include "transport/tls/client/client_context.h"
#include "transport/tls/trust/chain_check.h"
#include "transport/tls/trust/handshake_check.h"

namespace corvane::tls {

Error ApplyClientSettings(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return OpenSSLError("cannot set the minimum version");
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  CheckInHandshake(ctx);
  return {};
}

}  // namespace corvane::tls
