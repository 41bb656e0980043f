#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "transport/tls/client/session_cache.h"
#include "transport/tls/openssl_ptr.h"

namespace corvane::tls {

// Where a connection's new sessions go: the cache and the key under which
// the next connection to the same destination looks.
struct SessionSlot {
  ClientSessionCachePtr cache;
  std::string key;
};

class ClientContext;
using ClientContextPtr = std::shared_ptr<const ClientContext>;

// The engine's client settings (ApplyClientSettings), shared by connections:
// building them once spares every connection that cost. They hold nothing
// of a connection's own (its server name, verifier and sessions), so one
// serves every dialer.
class ClientContext {
 public:
  static Result<ClientContextPtr> New();
  // The one the dialers share, made on first use.
  static const Result<ClientContextPtr>& Shared();

  // A client connection; `slot`, when present, must outlive it.
  Result<SSLPtr> NewSSL(SessionSlot* slot) const;

 private:
  explicit ClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<SSL_CTX, OpenSSLDeleter<SSL_CTX, SSL_CTX_free>> ctx_;
};

// The engine's own text for its most recent failure, clearing its queue.
Error OpenSSLError(std::string_view what);

}  // namespace corvane::tls
