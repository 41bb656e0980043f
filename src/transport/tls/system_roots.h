#pragma once

#include "transport/tls/openssl_ptr.h"

namespace corvane::tls {

// The roots this system trusts, loaded once on first use and then shared
// read-only. Empty (not absent) when the system has none.
X509StorePtr SystemRoots();

}  // namespace corvane::tls
