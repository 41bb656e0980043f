#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "transport/tls/openssl_ptr.h"

namespace corvane::tls {

// Checks a server's `chain` (leaf first, one certificate at least) for the
// DNS name or IP literal `name` against the roots this system trusts, with
// the system's own engine where it has one; one file per platform. The rules
// of CheckChain hold on every platform. May wait on the system (for roots it
// fetches on demand): never called on the loop.
Error CheckWithSystemTrust(const std::vector<X509Ptr>& chain, const std::string& name);

}  // namespace corvane::tls
