/*
 * Runs OpenSSL's chain verification for one server name and turns a refusal into an Error with the
 * verification code. Check builds a context from the received certificates, the roots and the
 * rules, then verifies once. CheckChain wraps it so that each of its early returns also leaves the
 * thread's error queue empty.
 */
#include "transport/tls/trust/chain_check.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "transport/address/address.h"
#include "transport/tls/trust/cert_verifier.h"

namespace corvane::tls {

namespace {

struct X509StackDeleter {
  // The stack only lends the certificates; they stay with their owners.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// Limits the check to `name`: the addresses a certificate lists when it is
// an IP literal, its DNS names otherwise.
bool RequireName(X509_VERIFY_PARAM* param, const std::string& name) {
  if (transport::ParseIP(name)) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

Error Check(const std::vector<X509Ptr>& chain, const std::string& name, X509_STORE* roots, unsigned long flags) {
  X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return Error::New("x509: out of memory");
  // Starts at 1 because chain[0] is the leaf being verified: of three certificates, 1 and 2 are
  // offered as links towards a root, without being trusted themselves.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(intermediates.get(), chain[i].get()) <= 0) return Error::New("x509: out of memory");
  }
  // Declared after the stack so that it is destroyed first: the context borrows the stack, the
  // leaf and the roots without owning them.
  X509StoreCtxPtr verification(X509_STORE_CTX_new());
  if (!verification || X509_STORE_CTX_init(verification.get(), roots, chain[0].get(), intermediates.get()) != 1) {
    return Error::New("x509: out of memory");
  }
  X509_STORE_CTX_set_purpose(verification.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verification.get());
  X509_VERIFY_PARAM_set_auth_level(param, kSecurityLevel);
  // These are added to the flags already set and do not replace them.
  if (flags != 0) X509_VERIFY_PARAM_set_flags(param, flags);
  if (!RequireName(param, name)) return Errorf("x509: cannot check the certificate for {:?}", name);
  if (X509_verify_cert(verification.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(verification.get());
  // OpenSSL's text for a mismatch does not say which name was wanted, so this message does.
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return CertificateError(code, fmt::format("x509: certificate is not valid for {}", name));
  }
  return CertificateError(code, fmt::format("x509: {}", X509_verify_cert_error_string(code)));
}

}  // namespace

Error CheckChain(const std::vector<X509Ptr>& chain, const std::string& name, X509_STORE* roots, unsigned long flags) {
  Error err = Check(chain, name, roots, flags);
  // What the engine queued on the way is told in the error already.
  ERR_clear_error();
  return err;
}

}  // namespace corvane::tls
