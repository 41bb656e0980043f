#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "transport/tls/openssl_ptr.h"

namespace corvane::tls {

// OpenSSL's security level 2: 112 bits of strength at least, so no RSA or DSA
// key under 2048 bits, no EC key under 224, and no MD5 or SHA-1 signature
// (a root's signature on itself proves nothing, and is not checked).
inline constexpr int kSecurityLevel = 2;

// OpenSSL's check of a server's `chain` (leaf first, then the certificates
// that may lead to a root): a path to one of `roots`, every certificate on it
// valid now and at the security level, and the leaf for server
// authentication and for `name` (a DNS name without a trailing dot, or an IP
// literal). A DNS name must be among the leaf's DNS names: the common name of
// its subject does not count, and a wildcard stands for a whole label.
// `chain` holds one certificate at least; `flags` are more X509_V_FLAG_...
// to check with.
Error CheckChain(const std::vector<X509Ptr>& chain, const std::string& name, X509_STORE* roots,
                 unsigned long flags = 0);

}  // namespace corvane::tls
