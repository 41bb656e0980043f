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

// Decides whether a server whose handshake completed is the one wanted.
// Shared by every connection of a dialer, so implementations are read-only.
class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  virtual Error VerifyCertificate(const CertVerificationContext& certContext) const = 0;
};

using CertVerifierPtr = std::shared_ptr<const CertVerifier>;

// The leaf must be valid now, for server authentication, for
// `CertificateName`, and chain up through the other certificates received to
// one of `Roots`: the system's trusted roots when none.
class StandardCertVerifier final : public CertVerifier {
 public:
  explicit StandardCertVerifier(std::string certificateName, X509StorePtr roots = nullptr)
      : CertificateName(std::move(certificateName)), Roots(std::move(roots)) {}

  Error VerifyCertificate(const CertVerificationContext& certContext) const override;

  const std::string CertificateName;
  const X509StorePtr Roots;
};

}  // namespace corvane::tls
