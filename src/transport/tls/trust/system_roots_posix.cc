#include <openssl/err.h>

#include "transport/tls/trust/system_roots.h"

namespace corvane::tls {

// OpenSSL's default file and directory, which SSL_CERT_FILE and SSL_CERT_DIR
// move.
void AddSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
}

}  // namespace corvane::tls
