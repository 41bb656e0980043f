/*
 * Sets up the OpenSSL client context that connections are made from, and connects its session
 * handling to the cache. NewSSL attaches a SessionSlot to the SSL object and offers the session
 * cached under its key; when the server later issues a new session, KeepNewSession finds the same
 * slot and stores it there.
 */
#include "transport/tls/client/client_context.h"

#include <openssl/err.h>

#include "transport/tls/client/client_settings.h"

namespace corvane::tls {

namespace {

int SessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by the engine with each session the server hands out, during the
// handshake or (TLS 1.3 tickets) with later records.
int KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, SessionSlotIndex()));
  // Returning 0 leaves the session reference with OpenSSL, which releases it; returning 1 below
  // says the reference was kept, as Put has taken it over.
  if (slot == nullptr || !slot->cache) return 0;
  slot->cache->Put(slot->key, session);
  return 1;
}

}  // namespace

Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  // Entries left in this thread's queue could otherwise be reported for a later, unrelated
  // failure.
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  if (reason == nullptr) return Errorf("tls: {}", what);
  return Errorf("tls: {}", reason);
}

Result<std::shared_ptr<const ClientContext>> ClientContext::New() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(OpenSSLError("cannot make a client context"));
  // Owns ctx from here on, so the early return below frees it.
  std::shared_ptr<const ClientContext> context(new ClientContext(ctx));
  if (Error err = ApplyClientSettings(ctx)) return Fail(err);
  // Renegotiation would make a write wait for a read; nothing needs it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Client caching has to be on for the new-session callback to run; the internal store is off
  // because sessions live in ClientSessionCache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepNewSession);
  return context;
}

const Result<ClientContextPtr>& ClientContext::Shared() {
  static const Result<ClientContextPtr> shared = New();
  return shared;
}

Result<SSLPtr> ClientContext::NewSSL(SessionSlot* slot) const {
  SSLPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return Fail(OpenSSLError("cannot make a client connection"));
  if (slot != nullptr) {
    SSL_set_ex_data(ssl.get(), SessionSlotIndex(), slot);
    if (SSL_SESSION* session = slot->cache->Get(slot->key)) {
      SSL_set_session(ssl.get(), session);
      // SSL_set_session takes a reference of its own, so the one Get handed over is released here.
      SSL_SESSION_free(session);
    }
  }
  return ssl;
}

}  // namespace corvane::tls
