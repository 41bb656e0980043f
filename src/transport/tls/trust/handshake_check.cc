#include "transport/tls/trust/handshake_check.h"

#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>

#include "core/await_context.h"
#include "transport/blocking/blocking_pool.h"
#include "transport/tls/client/client_context.h"

namespace corvane::tls {

namespace {

struct HandshakeCheck {
  enum class State { kIdle, kWaiting, kDone };
  CertVerifierPtr verifier;
  State state = State::kIdle;
  Error outcome;
};

void FreeCheck(void*, void* check, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<HandshakeCheck*>(check); }

int CheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCheck);
  return index;
}

HandshakeCheck* CheckOf(const SSL* ssl) { return static_cast<HandshakeCheck*>(SSL_get_ex_data(ssl, CheckIndex())); }

transport::BlockingPool& CheckPool() {
  // Checks are short unless the system fetches something for one; a few
  // threads keep one such check from holding up the others. Never
  // destroyed, since its threads may outlive everything else.
  static auto* pool = new transport::BlockingPool(4);
  return *pool;
}

// Called by the engine when the server's certificates have arrived, and
// again when the handshake resumes after the check.
int CheckCertificates(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeCheck* check = ssl == nullptr ? nullptr : CheckOf(ssl);
  if (check == nullptr || !check->verifier) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (check->state != HandshakeCheck::State::kDone) {
    check->state = HandshakeCheck::State::kWaiting;
    return SSL_set_retry_verify(ssl);
  }
  // Each certificate message gets a check of its own.
  check->state = HandshakeCheck::State::kIdle;
  // The code picks the alert.
  X509_STORE_CTX_set_error(store, CertificateErrorCode(check->outcome));
  return check->outcome ? 0 : 1;
}

// The verifier's outcome on `chain`, reached on a background thread.
Task<Result<Error>> VerifyOffLoop(CertVerifierPtr verifier, std::vector<X509Ptr> chain) {
  auto outcome = std::make_shared<Error>();
  std::function<void()> call = [verifier = std::move(verifier), certContext = CertVerificationContext{std::move(chain)},
                                outcome] { *outcome = verifier->VerifyCertificate(certContext); };
  if (Error err = co_await CheckPool().Run(std::move(call))) co_return Fail(err);
  co_return *outcome;
}

// The same bounded by `ctx`; a check that cannot run rejects the server.
Task<Error> Verify(const SSL* ssl, Context ctx) {
  HandshakeCheck* check = CheckOf(ssl);
  if (check == nullptr || !check->verifier) {
    co_return CertificateError(X509_V_ERR_APPLICATION_VERIFICATION, "tls: no certificate check for the server");
  }
  Task<Result<Error>> verify = VerifyOffLoop(check->verifier, PeerChain(ssl));
  Result<Error> outcome = co_await RunUnder(ctx, std::move(verify));
  co_return outcome ? *outcome : outcome.error();
}

}  // namespace

void CheckInHandshake(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, CheckCertificates, nullptr);
}

Error AttachVerifier(SSL* ssl, CertVerifierPtr verifier) {
  auto check = std::make_unique<HandshakeCheck>();
  check->verifier = std::move(verifier);
  std::unique_ptr<HandshakeCheck> replaced(CheckOf(ssl));
  if (SSL_set_ex_data(ssl, CheckIndex(), check.get()) != 1) {
    replaced.release();
    return OpenSSLError("cannot attach the certificate check");
  }
  check.release();
  return {};
}

Task<void> RunWaitingCheck(SSL* ssl, Context ctx) {
  HandshakeCheck* check = CheckOf(ssl);
  if (check == nullptr || check->state != HandshakeCheck::State::kWaiting) co_return;
  Error outcome = co_await Verify(ssl, std::move(ctx));
  // The connection, and so its check, outlives its own handshake.
  check->outcome = outcome;
  check->state = HandshakeCheck::State::kDone;
}

Error Rejection(const SSL* ssl) {
  const HandshakeCheck* check = CheckOf(ssl);
  return check == nullptr ? Error() : check->outcome;
}

Task<Error> CheckResumed(SSL* ssl, Context ctx) {
  Error outcome = co_await Verify(ssl, std::move(ctx));
  if (HandshakeCheck* check = CheckOf(ssl)) check->outcome = outcome;
  co_return outcome;
}

std::vector<X509Ptr> PeerChain(const SSL* ssl) {
  std::vector<X509Ptr> chain;
  if (STACK_OF(X509)* received = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(received); ++i) chain.push_back(ShareCertificate(sk_X509_value(received, i)));
  }
  return chain;
}

}  // namespace corvane::tls
