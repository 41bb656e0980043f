#include "support/test_certificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <stdexcept>

namespace corvane::testing {

namespace {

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

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(extension != nullptr, "extension");
  Check(X509_add_ext(cert, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}

CertPtr NewCertificate(EVP_PKEY* key, const char* common_name, long serial, bool expired = false) {
  CertPtr cert(X509_new());
  Check(cert && X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -48 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -3600 : 24 * 3600);
  Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) == 1,
        "subject");
  return cert;
}

std::string ToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string ToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

struct TestCA::Authority {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
  long serial = 1;
};

TestCA::TestCA() : authority_(std::make_unique<Authority>()) {
  authority_->key.reset(EVP_EC_gen("P-256"));
  Check(authority_->key != nullptr, "key generation");
  authority_->cert = NewCertificate(authority_->key.get(), "Corvane Test CA", authority_->serial++);
  X509* ca = authority_->cert.get();
  Check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "CA issuer");
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  Check(X509_sign(ca, authority_->key.get(), EVP_sha256()) > 0, "CA signature");
  authority_->pem = ToPEM(ca);
}

TestCA::~TestCA() = default;

TestCertificates TestCA::Issue(std::string_view subject_alt_names, bool expired) const {
  KeyPtr server_key(EVP_EC_gen("P-256"));
  Check(server_key != nullptr, "key generation");
  X509* ca = authority_->cert.get();
  CertPtr server = NewCertificate(server_key.get(), "corvane test server", ++authority_->serial, expired);
  Check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca)) == 1, "server issuer");
  AddExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca, NID_ext_key_usage, "serverAuth");
  AddExtension(server.get(), ca, NID_subject_alt_name, std::string(subject_alt_names));
  AddExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(server.get(), authority_->key.get(), EVP_sha256()) > 0, "server signature");
  return TestCertificates{authority_->pem, ToPEM(server.get()), ToPEM(server_key.get())};
}

TestCertificates MakeTestCertificates(std::string_view subject_alt_names) { return TestCA().Issue(subject_alt_names); }

std::shared_ptr<boost::asio::ssl::context> ServerTLSContext(const TestCertificates& certificates) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(boost::asio::buffer(certificates.server_certificate));
  context->use_private_key(boost::asio::buffer(certificates.server_key), ssl::context::pem);
  return context;
}

std::string ServerKeyPin(const TestCertificates& certificates) {
  BioPtr pem(BIO_new_mem_buf(certificates.server_key.data(), static_cast<int>(certificates.server_key.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key.get(), &der);
  Check(size > 0, "public key info");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(size), digest);
  OPENSSL_free(der);
  std::string pin(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  pin.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(pin.data()), digest, sizeof digest)));
  return pin;
}

}  // namespace corvane::testing
