#include <openssl/err.h>

#include "transport/tls/system_roots.h"

namespace corvane::tls {

// OpenSSL's default file and directory, which SSL_CERT_FILE and SSL_CERT_DIR
// move.
X509StorePtr SystemRoots() {
  static const X509StorePtr roots = [] {
    X509StorePtr store(X509_STORE_new(), X509_STORE_free);
    // Without a readable default location the store stays empty and every
    // chain fails as unknown, which is the honest answer.
    if (X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();
    return store;
  }();
  return roots;
}

}  // namespace corvane::tls
