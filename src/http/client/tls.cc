/*
 * Builds the TLS context a client's https connections share, then prepares and checks each
 * connection made from it. NewClientTLSContext comes first; ConfigureClientTLS sets up one SSL
 * before its handshake, taking the roots from the context's store. When the handshake pauses for
 * the certificate check, RunWaitingCheck completes that check, and TLSError turns a failed
 * operation into the error to report.
 */
#include "http/client/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>

#include "transport/tls/client/client_settings.h"
#include "transport/tls/client/server_name.h"
#include "transport/tls/trust/handshake_check.h"
#include "transport/tls/trust/system_roots.h"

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

// The roots to check servers against: the context's own store when roots
// were added to it, else none, which means the system's.
tls::X509StorePtr RootsOf(SSL* ssl) {
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (store == nullptr || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0) return nullptr;
  // The context owns the store, so the returned pointer needs a reference of its own for its
  // deleter to give back.
  X509_STORE_up_ref(store);
  return tls::X509StorePtr(store, X509_STORE_free);
}
}  // namespace

Result<std::shared_ptr<ssl::context>> NewClientTLSContext(const std::string& extra_roots, bool offer_http2) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = tls->native_handle();
  if (Error err = tls::ApplyClientSettings(native)) return Fail(err);
  if (!extra_roots.empty()) {
    // Extra roots make the store non-empty, and RootsOf then returns it instead of null, so the
    // system roots must go into the same store.
    tls::AddSystemRoots(SSL_CTX_get_cert_store(native));
    boost::system::error_code ec;
    tls->add_certificate_authority(boost::asio::buffer(extra_roots), ec);
    if (ec) return Fail(Errorf("tls: extra root certificates: {}", ec.message()));
  }
  // ALPN lists put a length byte before each name, 8 for http/1.1 and 2 for h2, in order of
  // preference.
  static constexpr unsigned char kHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static constexpr unsigned char kHttp2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  int alpn = offer_http2 ? SSL_CTX_set_alpn_protos(native, kHttp2First, sizeof(kHttp2First))
                         : SSL_CTX_set_alpn_protos(native, kHttp1, sizeof(kHttp1));
  // This setter returns 0 on success, unlike most OpenSSL calls.
  if (alpn != 0) return Fail(OpenSSLFailure("ALPN"));
  return tls;
}

Error ConfigureClientTLS(SSL* ssl, const std::string& host) {
  if (Error err = tls::SendServerName(ssl, host)) return err;
  return tls::AttachVerifier(ssl, std::make_shared<tls::StandardCertVerifier>(host, RootsOf(ssl)));
}

Task<bool> RunWaitingCheck(SSL* ssl, Context ctx) {
  if (!SSL_want_retry_verify(ssl)) co_return false;
  co_await tls::RunWaitingCheck(ssl, std::move(ctx));
  co_return true;
}

Error TLSError(const boost::system::error_code& ec, SSL* ssl) {
  if (Error rejected = ssl ? tls::Rejection(ssl) : Error()) {
    ERR_clear_error();
    return rejected;
  }
  return Errorf("tls: {}", Error::FromCode(ec));
}

}  // namespace corvane::http
