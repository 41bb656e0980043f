#pragma once

#include "transport/tls/openssl_ptr.h"

namespace corvane::tls {

// Makes `store` trust the roots this system trusts, where it keeps them;
// one file per platform. Without any to be had the store is left as it
// was, and every chain it checks fails as unknown, which is the honest
// answer.
void AddSystemRoots(X509_STORE* store);

}  // namespace corvane::tls
