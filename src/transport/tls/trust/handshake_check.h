#pragma once

#include <openssl/ssl.h>

#include <vector>

#include "core/asio.h"
#include "core/context.h"
#include "transport/tls/trust/cert_verifier.h"

namespace corvane::tls {

// The server's certificate is checked inside the handshake, by the
// CertVerifier attached to the connection, so that a rejection ends the
// handshake with the alert that tells the server why (bad_certificate,
// unknown_ca, certificate_expired...). A check may have to wait on the
// system, so it runs on a background thread: when the server's certificates
// arrive, the handshake stops with SSL_ERROR_WANT_RETRY_VERIFY, the caller
// awaits RunWaitingCheck, and the next handshake step carries its outcome.

// Makes every connection of `ctx` checked so; one without a verifier
// attached accepts no server.
void CheckInHandshake(SSL_CTX* ctx);

// Attaches `verifier` to `ssl` for its life.
Error AttachVerifier(SSL* ssl, CertVerifierPtr verifier);

// Runs the check the handshake of `ssl` stopped for. When `ctx` ends first
// the check is left behind and the server rejected with the Context's error.
Task<void> RunWaitingCheck(SSL* ssl, Context ctx);

// The attached verifier's rejection of the server, if it rejected it.
Error Rejection(const SSL* ssl);

// After a handshake that resumed a session (no certificate is sent then):
// the attached verifier's outcome on the chain the session was made with.
Task<Error> CheckResumed(SSL* ssl, Context ctx);

// The chain the server presented, leaf first.
std::vector<X509Ptr> PeerChain(const SSL* ssl);

}  // namespace corvane::tls
