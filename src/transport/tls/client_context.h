#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "transport/tls/openssl_ptr.h"
#include "transport/tls/session_cache.h"

namespace corvane::tls {

// Where a connection's new sessions go: the cache and the key under which
// the next connection to the same server looks.
struct SessionSlot {
  ClientSessionCachePtr cache;
  std::string key;
};

// The engine's client settings shared by the connections of one dialer:
// building them once spares every connection that cost. The engine checks
// no certificate itself; the connection runs its CertVerifier after each
// handshake.
class ClientContext {
 public:
  static Result<std::shared_ptr<const ClientContext>> New();

  // A client connection; `slot`, when present, must outlive it.
  Result<SSLPtr> NewSSL(SessionSlot* slot) const;

 private:
  explicit ClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<SSL_CTX, OpenSSLDeleter<SSL_CTX, SSL_CTX_free>> ctx_;
};

using ClientContextPtr = std::shared_ptr<const ClientContext>;

// The engine's own text for its most recent failure, clearing its queue.
Error OpenSSLError(std::string_view what);

}  // namespace corvane::tls
