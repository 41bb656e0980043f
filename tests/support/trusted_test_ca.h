#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_file.h"
#include "support/test_certificates.h"

namespace corvane::testing {

// The authorities this test process trusts as its system roots: a current
// one, and one of an older kind whose root signs itself with SHA-1 (many
// roots still in use do). The roots are read once per process, so every
// test calls one of these before its first check.
struct TrustedTestRoots {
  static CertificateProfile Legacy() {
    CertificateProfile profile;
    profile.key = "RSA:2048";
    profile.digest = "SHA1";
    return profile;
  }

  TestCA current;
  TestCA legacy{Legacy()};
};

inline const TrustedTestRoots& TrustedRoots() {
  static const TrustedTestRoots roots;
  static const TempFile file(roots.current.RootPEM() + roots.legacy.RootPEM());
  static const bool trusted = ::setenv("SSL_CERT_FILE", file.Path().c_str(), 1) == 0;
  EXPECT_TRUE(trusted);
  return roots;
}

inline const TestCA& TrustedTestCA() { return TrustedRoots().current; }

}  // namespace corvane::testing
