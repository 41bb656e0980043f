#include "http/client/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>

#include "transport/address/address.h"
#include "transport/tls/system_roots.h"

namespace corvane::http {

namespace ssl = boost::asio::ssl;

namespace {
Error OpenSSLFailure(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  return Errorf("tls: {}: {}", what, text);
}
}  // namespace

Result<std::shared_ptr<ssl::context>> NewClientTLSContext(const std::string& extra_roots, bool offer_http2) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return Fail(OpenSSLFailure("minimum version"));
  // A system without roots still works with `extra_roots` alone; without
  // either, verification says so.
  tls::AddSystemRoots(SSL_CTX_get_cert_store(native));
  if (!extra_roots.empty()) {
    boost::system::error_code ec;
    tls->add_certificate_authority(boost::asio::buffer(extra_roots), ec);
    if (ec) return Fail(Errorf("tls: extra root certificates: {}", ec.message()));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  static constexpr unsigned char kHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static constexpr unsigned char kHttp2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  int alpn = offer_http2 ? SSL_CTX_set_alpn_protos(native, kHttp2First, sizeof(kHttp2First))
                         : SSL_CTX_set_alpn_protos(native, kHttp1, sizeof(kHttp1));
  if (alpn != 0) return Fail(OpenSSLFailure("ALPN"));
  return tls;
}

Error ConfigureClientTLS(SSL* ssl, const std::string& host) {
  if (transport::ParseIP(host)) {
    // Servers are named by SNI only when the name is not an address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return OpenSSLFailure("certificate address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return OpenSSLFailure("server name");
  if (SSL_set1_host(ssl, host.c_str()) != 1) return OpenSSLFailure("certificate name");
  return {};
}

Error TLSError(const boost::system::error_code& ec, SSL* ssl) {
  Error base = Error::FromCode(ec);
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    return Errorf("tls: {}: {}", base, X509_verify_cert_error_string(verify));
  }
  return Errorf("tls: {}", base);
}

}  // namespace corvane::http
