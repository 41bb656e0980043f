#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace corvane::testing {

// A certificate authority made at test time and one server certificate it
// signed, all in PEM.
struct TestCertificates {
  std::string ca;
  std::string server_certificate;
  std::string server_key;
};

// A certificate authority made at test time, issuing server certificates.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // `subject_alt_names` in OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1".
  // An expired certificate ran out an hour ago.
  TestCertificates Issue(std::string_view subject_alt_names, bool expired = false) const;

 private:
  struct Authority;
  std::unique_ptr<Authority> authority_;
};

// A new authority and one server certificate it signed.
TestCertificates MakeTestCertificates(std::string_view subject_alt_names);

// A server context presenting the server certificate.
std::shared_ptr<boost::asio::ssl::context> ServerTLSContext(const TestCertificates& certificates);

// The base64 of the SHA-256 of the server key's SubjectPublicKeyInfo: the
// pin by which a client can be told to trust the server certificate.
std::string ServerKeyPin(const TestCertificates& certificates);

}  // namespace corvane::testing
