#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_file.h"
#include "support/test_certificates.h"

namespace corvane::testing {

// The authority this test process trusts as its system roots. The roots are
// read once per process, so every test calls this before its first check.
inline const TestCA& TrustedTestCA() {
  static const TestCA ca;
  static const TempFile roots(ca.Issue("DNS:unused.test").ca);
  static const bool trusted = ::setenv("SSL_CERT_FILE", roots.Path().c_str(), 1) == 0;
  EXPECT_TRUE(trusted);
  return ca;
}

}  // namespace corvane::testing
