#include "transport/tls/cert_verifier.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "transport/address/address.h"
#include "transport/tls/system_roots.h"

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
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}
}  // namespace

Error StandardCertVerifier::VerifyCertificate(const CertVerificationContext& certContext) const {
  if (certContext.PeerCertificates.empty()) return Error::New("x509: the server sent no certificate");
  // An empty name would switch the name check off rather than fail it.
  if (CertificateName.empty()) return Error::New("x509: no name to verify the certificate for");
  X509StackPtr intermediates(sk_X509_new_null());
  for (size_t i = 1; i < certContext.PeerCertificates.size(); ++i) {
    if (sk_X509_push(intermediates.get(), certContext.PeerCertificates[i].get()) <= 0) {
      return Error::New("x509: out of memory");
    }
  }
  X509StorePtr roots = Roots ? Roots : SystemRoots();
  X509StoreCtxPtr verification(X509_STORE_CTX_new());
  if (!verification || X509_STORE_CTX_init(verification.get(), roots.get(), certContext.PeerCertificates[0].get(),
                                           intermediates.get()) != 1) {
    return Error::New("x509: out of memory");
  }
  X509_STORE_CTX_set_purpose(verification.get(), X509_PURPOSE_SSL_SERVER);
  if (!RequireName(X509_STORE_CTX_get0_param(verification.get()), CertificateName)) {
    return Errorf("x509: cannot check the certificate for {:?}", CertificateName);
  }
  if (X509_verify_cert(verification.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(verification.get());
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return Errorf("x509: certificate is not valid for {}", CertificateName);
  }
  return Errorf("x509: {}", X509_verify_cert_error_string(code));
}

}  // namespace corvane::tls
