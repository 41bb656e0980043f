/*
 * Judges a server's chain and lets a rejection carry OpenSSL's verification code inside an Error.
 * StandardCertVerifier turns away an empty chain or name, then goes to CheckChain when it has
 * roots of its own and to the system's check otherwise. CertificateError puts the code in, and
 * CertificateErrorCode takes it out again.
 */
#include "transport/tls/trust/cert_verifier.h"

#include <openssl/x509_vfy.h>

#include <optional>
#include <system_error>

#include "transport/tls/client/server_name.h"
#include "transport/tls/trust/chain_check.h"
#include "transport/tls/trust/system_trust.h"

namespace corvane::tls {

namespace {

class X509Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "x509"; }
  std::string message(int code) const override { return X509_verify_cert_error_string(code); }
};

const std::error_category& X509Errors() {
  // Error categories compare by address, so FindCode recognises these codes only while they share
  // this one instance.
  static const X509Category category;
  return category;
}

// Looks at the error itself, then through its causes depth first; of several codes the first one
// found wins.
std::optional<int> FindCode(const Error& err) {
  if (err.Code().category() == X509Errors()) return err.Code().value();
  for (const Error& cause : err.Causes()) {
    if (auto code = FindCode(cause)) return code;
  }
  return std::nullopt;
}

}  // namespace

Error CertificateError(int x509Code, std::string message) {
  return Error::Wrap(std::move(message), {Error::FromCode(std::error_code(x509Code, X509Errors()))});
}

int CertificateErrorCode(const Error& err) {
  if (!err) return X509_V_OK;
  return FindCode(err).value_or(X509_V_ERR_APPLICATION_VERIFICATION);
}

Error StandardCertVerifier::VerifyCertificate(const CertVerificationContext& certContext) const {
  if (certContext.PeerCertificates.empty()) {
    return CertificateError(X509_V_ERR_UNSPECIFIED, "x509: the server sent no certificate");
  }
  const std::string name(WithoutTrailingDot(CertificateName));
  // An empty name would switch the name check off rather than fail it.
  if (name.empty()) return CertificateError(X509_V_ERR_UNSPECIFIED, "x509: no name to verify the certificate for");
  if (Roots) return CheckChain(certContext.PeerCertificates, name, Roots.get());
  return CheckWithSystemTrust(certContext.PeerCertificates, name);
}

}  // namespace corvane::tls
