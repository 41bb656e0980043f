#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "transport/tls/openssl_ptr.h"

namespace corvane::tls {

struct CertVerificationContext {
  // The server's chain as received, leaf first.
  std::vector<X509Ptr> PeerCertificates;
};

// Decides whether a server is the one wanted, from the chain it presented.
// It runs inside the handshake, on a background thread (a check may wait on
// the system), and is shared by every connection of a dialer: implementations
// are read-only.
class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  virtual Error VerifyCertificate(const CertVerificationContext& certContext) const = 0;
};

using CertVerifierPtr = std::shared_ptr<const CertVerifier>;

// The check every TLS client of this program makes, so that no rule differs
// between them: the leaf must be valid now, for server authentication, for
// `CertificateName` (one trailing dot aside; names only in the subject's
// common name and partial wildcards do not count), with no signature below
// the root and no key weaker than the engine's security level allows, and
// chain up through the other certificates received to one of `Roots`: the
// system's trusted roots, as the system itself decides, when none.
class StandardCertVerifier final : public CertVerifier {
 public:
  explicit StandardCertVerifier(std::string certificateName, X509StorePtr roots = nullptr)
      : CertificateName(std::move(certificateName)), Roots(std::move(roots)) {}

  Error VerifyCertificate(const CertVerificationContext& certContext) const override;

  const std::string CertificateName;
  const X509StorePtr Roots;
};

// A rejection whose kind is OpenSSL's verification code `x509Code`
// (X509_V_ERR_...), which picks the alert the handshake ends with.
Error CertificateError(int x509Code, std::string message);

// The verification code inside `err`: X509_V_OK for success, and
// X509_V_ERR_APPLICATION_VERIFICATION for a rejection that names none.
int CertificateErrorCode(const Error& err);

}  // namespace corvane::tls
