#include "transport/tls/trust/chain_check.h"
#include "transport/tls/trust/system_roots.h"
#include "transport/tls/trust/system_trust.h"

namespace corvane::tls {

namespace {
// Loaded once on first use, then shared read-only; empty (not absent) when
// the system has none.
X509_STORE* SystemRoots() {
  static X509_STORE* const roots = [] {
    X509_STORE* store = X509_STORE_new();
    if (store != nullptr) AddSystemRoots(store);
    return store;
  }();
  return roots;
}
}  // namespace

// OpenSSL's own check against the roots where OpenSSL keeps them.
Error CheckWithSystemTrust(const std::vector<X509Ptr>& chain, const std::string& name) {
  X509_STORE* roots = SystemRoots();
  if (roots == nullptr) return Error::New("x509: out of memory");
  return CheckChain(chain, name, roots);
}

}  // namespace corvane::tls
