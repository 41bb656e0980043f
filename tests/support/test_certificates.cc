/*
 * Builds throwaway certificate authorities and server certificates in memory with OpenSSL, and
 * turns them into what a TLS test needs. A TestCA holds a key and certificate; NewIntermediate
 * signs a further authority with them, and Issue signs a server certificate. Both follow the same
 * path: generate a key, fill in a certificate, name its issuer, add extensions, sign, write PEM.
 * The PEM results then feed ServerTLSContext, which loads them into a server context, and
 * ServerKeyPin, which hashes the public key. OpenSSL failures caught by Check surface as
 * exceptions.
 */
#include "support/test_certificates.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Taking the free function as a template argument leaves the deleter without state, so the
// pointers below need no deleter passed at construction.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context gives OpenSSL both certificates, because some values are computed from them: "hash"
// from the subject's public key, "keyid:always" from the issuer's key identifier. So the subject's
// key must be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(extension != nullptr, "extension");
  // Adds a copy at the end of the list (-1), so the extension made here still has to be freed.
  Check(X509_add_ext(cert, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}

// The prefix picks the algorithm and the rest its parameter: "EC:P-256" asks for curve P-256,
// "RSA:2048" for a 2048-bit key. Another prefix leaves the key null and ends in the exception
// below.
KeyPtr NewKey(const std::string& algorithm) {
  KeyPtr key;
  if (algorithm.starts_with("EC:")) {
    key.reset(EVP_EC_gen(algorithm.substr(3).c_str()));
  } else if (algorithm.starts_with("RSA:")) {
    key.reset(EVP_RSA_gen(static_cast<unsigned>(std::stoul(algorithm.substr(4)))));
  }
  Check(key != nullptr, "key generation");
  return key;
}

// Returns an unsigned certificate that still lacks its issuer and extensions. The validity limits
// are offsets from now: hours(-48) becomes -172800 seconds, two days ago.
CertPtr NewCertificate(EVP_PKEY* key, const std::string& common_name, long serial, std::chrono::hours not_before,
                       std::chrono::hours not_after) {
  CertPtr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  Check(cert && X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), std::chrono::seconds(not_before).count());
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), std::chrono::seconds(not_after).count());
  Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  return cert;
}

// Must come last, since the signature covers the issuer, the extensions and the rest; a later
// change would invalidate it.
void Sign(X509* cert, EVP_PKEY* issuer_key, const std::string& digest) {
  const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
  Check(md != nullptr, "digest");
  // X509_sign returns the signature's size, not 1, on success.
  Check(X509_sign(cert, issuer_key, md) > 0, "signature");
}

std::string ToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the bytes are copied out before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string ToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and loads without a password.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

struct TestCA::Authority {
  KeyPtr key;
  CertPtr cert;
  std::string root_pem;
  // This authority and those above it, short of the root: what a server
  // sends after a leaf it issued.
  std::string intermediates_pem;
  mutable long serial = 1;
};

namespace {
// Every authority gets a name of its own, so a chain is never built through
// another one's certificate.
std::string AuthorityName(std::string_view kind) {
  // One counter serves both kinds, so the numbers never repeat: a first CA gets 1 and an
  // intermediate made next gets 2.
  static std::atomic<int> count{0};
  return fmt::format("Corvane Test {} {}", kind, ++count);
}

void AddAuthorityExtensions(X509* cert, X509* issuer) {
  AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Certificates issued later copy this identifier into their authority key identifier, so it has
  // to be present on every authority.
  AddExtension(cert, issuer, NID_subject_key_identifier, "hash");
}
}  // namespace

TestCA::TestCA() : TestCA(CertificateProfile{}) {}

TestCA::TestCA(const CertificateProfile& profile) : authority_(std::make_unique<Authority>()) {
  authority_->key = NewKey(profile.key);
  authority_->cert = NewCertificate(authority_->key.get(), AuthorityName("CA"), authority_->serial++,
                                    profile.not_before, profile.not_after);
  X509* ca = authority_->cert.get();
  // A root is its own issuer: it carries its own name here and is signed with its own key below.
  Check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "CA issuer");
  AddAuthorityExtensions(ca, ca);
  Sign(ca, authority_->key.get(), profile.digest);
  authority_->root_pem = ToPEM(ca);
}

TestCA::TestCA(std::unique_ptr<Authority> authority) : authority_(std::move(authority)) {}

TestCA::~TestCA() = default;

const std::string& TestCA::RootPEM() const { return authority_->root_pem; }

std::unique_ptr<TestCA> TestCA::NewIntermediate(const CertificateProfile& profile) const {
  auto authority = std::make_unique<Authority>();
  authority->key = NewKey(profile.key);
  authority->cert = NewCertificate(authority->key.get(), AuthorityName("Intermediate"), authority_->serial++,
                                   profile.not_before, profile.not_after);
  X509* cert = authority->cert.get();
  X509* issuer = authority_->cert.get();
  Check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "intermediate issuer");
  AddAuthorityExtensions(cert, issuer);
  AddExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  // Signed with the parent's key, not the new one, which is used for what the intermediate issues
  // later.
  Sign(cert, authority_->key.get(), profile.digest);
  authority->root_pem = authority_->root_pem;
  // Nearest authority first: for root, A, then B below A, B holds the PEM of B followed by A. The
  // root is left out because a client has to hold it already.
  authority->intermediates_pem = ToPEM(cert) + authority_->intermediates_pem;
  return std::unique_ptr<TestCA>(new TestCA(std::move(authority)));
}

TestCertificates TestCA::Issue(std::string_view subject_alt_names, bool expired) const {
  CertificateProfile profile;
  profile.subject_alt_names = subject_alt_names;
  if (expired) {
    // The window ran from two days ago to one hour ago, so the certificate was valid once and has
    // expired.
    profile.not_before = std::chrono::hours(-48);
    profile.not_after = std::chrono::hours(-1);
  }
  return Issue(profile);
}

TestCertificates TestCA::Issue(const CertificateProfile& profile) const {
  KeyPtr server_key = NewKey(profile.key);
  X509* ca = authority_->cert.get();
  CertPtr server = NewCertificate(server_key.get(), profile.common_name, ++authority_->serial, profile.not_before,
                                  profile.not_after);
  Check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca)) == 1, "server issuer");
  AddExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  // An empty profile field leaves the extension out altogether, rather than adding an empty one.
  if (!profile.extended_key_usage.empty())
    AddExtension(server.get(), ca, NID_ext_key_usage, profile.extended_key_usage);
  if (!profile.subject_alt_names.empty())
    AddExtension(server.get(), ca, NID_subject_alt_name, profile.subject_alt_names);
  AddExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always");
  Sign(server.get(), authority_->key.get(), profile.digest);
  std::string chain = ToPEM(server.get());
  // The leaf comes first, then its issuers upwards. Without them, a client that knows just the
  // root cannot build the chain to a leaf issued by an intermediate.
  if (profile.send_intermediates) chain += authority_->intermediates_pem;
  return TestCertificates{authority_->root_pem, chain, ToPEM(server_key.get())};
}

// The authority is destroyed on return, so each call has a new root and no further certificate can
// be issued under it.
TestCertificates MakeTestCertificates(std::string_view subject_alt_names) { return TestCA().Issue(subject_alt_names); }

std::shared_ptr<boost::asio::ssl::context> ServerTLSContext(const TestCertificates& certificates) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  // The engine would refuse to load a certificate below its own level.
  SSL_CTX_set_security_level(context->native_handle(), 0);
  context->use_certificate_chain(boost::asio::buffer(certificates.server_certificate));
  // Loaded after the certificate, so OpenSSL can reject a key that does not match it.
  context->use_private_key(boost::asio::buffer(certificates.server_key), ssl::context::pem);
  return context;
}

// The pin is the Base64 of the SHA-256 of the DER public key info. It depends on the key alone, so
// another certificate for the same key gives the same pin.
std::string ServerKeyPin(const TestCertificates& certificates) {
  BioPtr pem(BIO_new_mem_buf(certificates.server_key.data(), static_cast<int>(certificates.server_key.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
  int size = i2d_PUBKEY(key.get(), &der);
  Check(size > 0, "public key info");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(size), digest);
  OPENSSL_free(der);
  // Room for the Base64 text and the NUL that EVP_EncodeBlock appends: 32 bytes give 4 * 11 + 1 =
  // 45. It returns 44, the length without the NUL, and the resize cuts that off.
  std::string pin(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  pin.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(pin.data()), digest, sizeof digest)));
  return pin;
}

}  // namespace corvane::testing
