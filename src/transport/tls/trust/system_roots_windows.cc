// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

// After the system's headers: wincrypt.h names some of OpenSSL's types as
// macros, which OpenSSL's headers then undo.
#include <openssl/err.h>

#include "transport/tls/trust/system_roots.h"

namespace corvane::tls {

// OpenSSL built for this system looks for roots only in a fixed file; the
// system keeps them in the certificate store "ROOT" of the current user
// (which shows the machine's too). Each certificate is copied in; one that
// OpenSSL cannot read, or that the store has already, is passed over.
void AddSystemRoots(X509_STORE* store) {
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return;
  for (const CERT_CONTEXT* cert = ::CertEnumCertificatesInStore(system, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(system, cert)) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  ERR_clear_error();
  ::CertCloseStore(system, 0);
}

}  // namespace corvane::tls
