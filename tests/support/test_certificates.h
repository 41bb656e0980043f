#pragma once

#include <chrono>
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
  // The root at the top of the chain.
  std::string ca;
  // What a server sends: the leaf, then the authorities between it and the
  // root (none when the root signed it, or when they are left out).
  std::string server_certificate;
  std::string server_key;
};

// How a certificate is made; the defaults make a sound server certificate.
struct CertificateProfile {
  // OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1"; no extension when
  // empty.
  std::string subject_alt_names;
  std::string common_name = "corvane test server";
  // "EC:<curve>" ("EC:P-256") or "RSA:<bits>".
  std::string key = "EC:P-256";
  // The digest the issuer signs it with ("SHA256", "SHA1", "MD5").
  std::string digest = "SHA256";
  // The validity period, from now.
  std::chrono::hours not_before{-1};
  std::chrono::hours not_after{24};
  // OpenSSL's form; no extension when empty.
  std::string extended_key_usage = "serverAuth";
  // Whether the server sends the intermediate authorities after the leaf.
  bool send_intermediates = true;
};

// A certificate authority made at test time, issuing server certificates.
class TestCA {
 public:
  // A root with a P-256 key, signed with SHA-256.
  TestCA();
  // A root of `profile`'s key, signing itself with its digest.
  explicit TestCA(const CertificateProfile& profile);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // `subject_alt_names` in OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1".
  // An expired certificate ran out an hour ago.
  TestCertificates Issue(std::string_view subject_alt_names, bool expired = false) const;
  TestCertificates Issue(const CertificateProfile& profile) const;

  // An authority this one signs as `profile` says; what it issues chains up
  // through it to this one's root.
  std::unique_ptr<TestCA> NewIntermediate(const CertificateProfile& profile) const;

  // The root at the top, in PEM.
  const std::string& RootPEM() const;

 private:
  struct Authority;
  explicit TestCA(std::unique_ptr<Authority> authority);
  std::unique_ptr<Authority> authority_;
};

// A new authority and one server certificate it signed.
TestCertificates MakeTestCertificates(std::string_view subject_alt_names);

// A server context presenting the server certificate and what follows it.
// It presents weak certificates too: telling them apart is the client's job.
std::shared_ptr<boost::asio::ssl::context> ServerTLSContext(const TestCertificates& certificates);

// The base64 of the SHA-256 of the server key's SubjectPublicKeyInfo: the
// pin by which a client can be told to trust the server certificate.
std::string ServerKeyPin(const TestCertificates& certificates);

}  // namespace corvane::testing
