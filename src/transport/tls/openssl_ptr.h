#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace corvane::tls {

template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::shared_ptr<X509>;
using X509StorePtr = std::shared_ptr<X509_STORE>;
using SSLPtr = std::unique_ptr<SSL, OpenSSLDeleter<SSL, SSL_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSSLDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Shares ownership of a certificate the caller holds a reference to.
inline X509Ptr ShareCertificate(X509* cert) {
  X509_up_ref(cert);
  return X509Ptr(cert, X509_free);
}

}  // namespace corvane::tls
