// The certificate check on Windows, under wine: the system's chain engine
// decides trust, with a root added to the system's store for the test, and
// the rules every platform keeps (no name from the common name, no partial
// wildcard, no weak signature) hold over the chain it built. A handshake of
// the `tls` part runs the check off the loop and ends with an alert.
// What wine cannot show (roots the system fetches on demand, its distrusted
// store, purposes set on single roots) needs a real system.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <string>
#include <vector>

#include "support/run_task.h"
#include "support/test_certificates.h"
#include "transport/direct/tcp.h"
#include "transport/tls/trust/cert_verifier.h"
#include "transport/tls/wrap_conn.h"

namespace corvane::testing {
namespace {

namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// The certificates of a PEM chain, in order.
std::vector<tls::X509Ptr> Chain(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<tls::X509Ptr> chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) chain.emplace_back(cert, X509_free);
  ERR_clear_error();
  return chain;
}

// A test authority whose root the system trusts while the fixture lives.
class SystemTrust : public ::testing::Test {
 protected:
  SystemTrust() {
    std::vector<tls::X509Ptr> root = Chain(ca_.RootPEM());
    unsigned char* der = nullptr;
    int size = i2d_X509(root.at(0).get(), &der);
    // The machine's roots, which the system's chain engine reads.
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    EXPECT_NE(store, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(size),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added_));
    ::CertCloseStore(store, 0);
    OPENSSL_free(der);
  }
  ~SystemTrust() override {
    if (added_ != nullptr) ::CertDeleteCertificateFromStore(added_);
  }

  // Whether the system's engine trusts the root added. Wine's does not: its
  // roots are the host's, read once, and one added at run time never
  // anchors a chain there; a chain from this authority is then refused as
  // one that reaches no root the system trusts.
  bool SystemTrustsTheRoot() const {
    std::vector<tls::X509Ptr> root = Chain(ca_.RootPEM());
    unsigned char* der = nullptr;
    int size = i2d_X509(root.at(0).get(), &der);
    const CERT_CONTEXT* cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(size));
    OPENSSL_free(der);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    bool trusted = ::CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain) &&
                   (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
    if (chain != nullptr) ::CertFreeCertificateChain(chain);
    ::CertFreeCertificateContext(cert);
    return trusted;
  }

  // The outcome of a sound chain from this authority: accepted where the
  // system trusts its root.
  std::string SoundOutcome() const {
    return SystemTrustsTheRoot() ? "" : "x509: unable to get local issuer certificate";
  }

  // RSA keys throughout: wine's engine now and then holds a sound ECDSA
  // signature invalid, which a real system never does.
  static CertificateProfile RSA() {
    CertificateProfile profile;
    profile.key = "RSA:2048";
    return profile;
  }

  TestCertificates Leaf(std::function<void(CertificateProfile&)> edit = {}) {
    CertificateProfile profile = RSA();
    profile.subject_alt_names = "DNS:origin.test";
    if (edit) edit(profile);
    return intermediate_->Issue(profile);
  }

  TestCA ca_{RSA()};
  std::unique_ptr<TestCA> intermediate_ = ca_.NewIntermediate(RSA());
  const CERT_CONTEXT* added_ = nullptr;
};

struct Outcome {
  std::string message;  // empty when accepted
  int code = X509_V_OK;
};

Outcome Check(const TestCertificates& certificates, const std::string& name) {
  Error err = tls::StandardCertVerifier(name).VerifyCertificate({Chain(certificates.server_certificate)});
  return {err ? err.Message() : "", tls::CertificateErrorCode(err)};
}

TEST_F(SystemTrust, TheSystemsEngineAndTheCommonRulesDecide) {
  struct Case {
    const char* name;
    TestCertificates certificates;
    std::string host;
    std::string message;  // a prefix of it when the system words it
    int code;
    // The system's own refusal, worded by it, where it may refuse before
    // the common rules do: some engines, wine's among them, hold a SHA-1
    // signature invalid.
    int system_code = X509_V_OK;
  };
  TestCA untrusted{RSA()};
  const Case cases[] = {
      {"sound, with the intermediate sent", Leaf(), "origin.test", SoundOutcome(),
       SoundOutcome().empty() ? X509_V_OK : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"another name", Leaf(), "other.test", "x509: certificate is not valid for other.test",
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", Leaf([](CertificateProfile& s) {
         s.not_before = std::chrono::hours(-48);
         s.not_after = std::chrono::hours(-1);
       }),
       "origin.test", "x509: ", X509_V_ERR_CERT_HAS_EXPIRED},
      {"unknown authority", untrusted.Issue("DNS:origin.test"), "origin.test",
       "x509: ", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"name only in the common name", Leaf([](CertificateProfile& s) {
         s.subject_alt_names = "";
         s.common_name = "origin.test";
       }),
       "origin.test", "x509: certificate is not valid for origin.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"partial wildcard", Leaf([](CertificateProfile& s) { s.subject_alt_names = "DNS:a*.example.test"; }),
       "ab.example.test", "x509: certificate is not valid for ab.example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"signed with SHA-1", Leaf([](CertificateProfile& s) { s.digest = "SHA1"; }), "origin.test",
       "x509: CA signature digest algorithm too weak", X509_V_ERR_CA_MD_TOO_WEAK, X509_V_ERR_CERT_SIGNATURE_FAILURE},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = Check(c.certificates, c.host);
    if (c.system_code != X509_V_OK && outcome.code == c.system_code) {
      c.code = c.system_code;
      c.message = "x509: ";
    }
    EXPECT_EQ(outcome.code, c.code) << outcome.message;
    if (c.message == "x509: ") {
      EXPECT_TRUE(outcome.message.starts_with(c.message) && outcome.message.size() > c.message.size())
          << outcome.message;
    } else {
      EXPECT_EQ(outcome.message, c.message);
    }
  }
}

// The whole handshake of the `tls` part over loopback: the check runs on a
// background thread, and a rejection reaches the server as an alert.
TEST_F(SystemTrust, TheTLSPartChecksInsideTheHandshake) {
  struct Case {
    const char* name;
    std::string host;
    std::string error;
    std::string server_error;
  };
  TestCertificates certificates = Leaf();
  auto server_tls = ServerTLSContext(certificates);
  const std::string sound = SoundOutcome();
  for (const Case& c : {Case{"sound", "origin.test", sound, sound.empty() ? "" : "tlsv1 alert unknown ca"},
                        Case{"another name", "other.test", "x509: certificate is not valid for other.test",
                             "sslv3 alert bad certificate"}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    auto serve = [&]() -> Task<std::string> {
      auto [accept_ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (accept_ec) co_return accept_ec.message();
      ssl::stream<tcp::socket> stream(std::move(socket), *server_tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
      co_return ec ? ERR_reason_error_string(ec.value()) : "";
    };
    auto connect = [&]() -> Task<Error> {
      // Every argument a local: g++ 12 may destroy a temporary made inside
      // a co_await expression twice.
      transport::TCPDialer dialer;
      Context ctx = Context::Background();
      std::string address = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
      auto conn = co_await dialer.DialStream(ctx, std::move(address));
      if (!conn) co_return conn.error();
      transport::StreamConnPtr inner = *conn;
      std::string host = c.host;
      std::vector<tls::ClientOption> options;
      auto tlsConn = co_await tls::WrapConn(ctx, inner, std::move(host), std::move(options));
      inner->Close();
      co_return tlsConn ? Error() : tlsConn.error();
    };
    using namespace asio::experimental::awaitable_operators;
    auto [err, server_error] =
        RunTask(io, [&]() -> Task<std::tuple<Error, std::string>> { co_return co_await (connect() && serve()); }());
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(server_error, c.server_error);
  }
}

}  // namespace
}  // namespace corvane::testing
