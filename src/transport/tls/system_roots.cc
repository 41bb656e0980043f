/*
 * Fills one store on the first call; the function-local static makes concurrent first callers wait
 * for it.
 */
#include "transport/tls/system_roots.h"

namespace corvane::tls {

X509StorePtr SystemRoots() {
  static const X509StorePtr roots = [] {
    X509StorePtr store(X509_STORE_new(), X509_STORE_free);
    AddSystemRoots(store.get());
    return store;
  }();
  return roots;
}

}  // namespace corvane::tls
