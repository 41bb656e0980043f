// The `tls` part against openssl s_server on loopback, with certificates
// from a test authority the process trusts as its system roots: which names
// are sent, which certificates are accepted, and sessions resumed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/provider_container.h"
#include "peers/openssl_server.h"
#include "peers/peer.h"
#include "support/run_task.h"
#include "support/temp_file.h"
#include "support/trusted_test_ca.h"
#include "transport/tls/stream_conn.h"

namespace corvane::testing {
namespace {

// Reaches the server on its loopback port whatever name the address holds,
// so the names checked are the ones in the dialed address.
std::string ToServer(const OpenSSLServer& server) {
  return "override:host=127.0.0.1&port=" + std::to_string(server.Port());
}

Task<Result<transport::StreamConnPtr>> Dial(const std::string& config_text, std::string address) {
  auto providers = config::NewDefaultProviders();
  Context ctx = Context::Background();
  auto dialer = providers->NewStreamDialer(ctx, config_text);
  if (!dialer) co_return Fail(dialer.error());
  co_return co_await (*dialer)->DialStream(ctx, std::move(address));
}

// The status page s_server serves, read to its end.
Task<std::string> FetchStatusPage(transport::StreamConn& conn) {
  std::string request = "GET / HTTP/1.0\r\n\r\n";
  co_await conn.Write(ConstBytes(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  std::string page;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    IoResult read = co_await conn.Read(buffer);
    page.append(reinterpret_cast<const char*>(buffer.data()), read.n);
    if (read.err) break;
  }
  co_return page;
}

struct VerificationCase {
  std::string name;
  std::string certificate_names;
  bool expired;
  std::string options;
  std::string address_host;
  // s_server insists on this server name, failing any other it is sent.
  std::string required_sni;
  std::string error;  // empty when the connection must succeed
};

void PrintTo(const VerificationCase& c, std::ostream* os) { *os << c.name; }

class TLSServerVerification : public ::testing::TestWithParam<VerificationCase> {};

TEST_P(TLSServerVerification, ChecksTheNamesAndTheCertificate) {
  CORVANE_REQUIRE_PEER(kOpenSSLPath);
  const VerificationCase& c = GetParam();
  TestCertificates certificates = TrustedTestCA().Issue(c.certificate_names, c.expired);
  std::vector<std::string> extra;
  TempFile certificate(certificates.server_certificate);
  TempFile key(certificates.server_key);
  if (!c.required_sni.empty()) {
    extra = {"-servername", c.required_sni, "-servername_fatal", "-cert2", certificate.Path(), "-key2", key.Path()};
  }
  OpenSSLServer server(certificates, extra);
  ASSERT_TRUE(server.Ready()) << server.Output();

  asio::io_context io;
  auto conn = RunTask(io, Dial(ToServer(server) + "|" + c.options, c.address_host + ":443"));
  if (!c.error.empty()) {
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_NE(RunTask(io, FetchStatusPage(**conn)).find("HTTP/1.0 200 ok"), std::string::npos);
  (*conn)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TLSServerVerification,
    ::testing::Values(
        VerificationCase{"TargetHostSentAndChecked", "DNS:origin.test", false, "tls", "origin.test", "origin.test", ""},
        VerificationCase{"NameMatchesWithoutRegardToCase", "DNS:origin.test", false, "tls", "Origin.TEST", "", ""},
        VerificationCase{"AddressIsCheckedAgainstItsCertificateEntry", "IP:127.0.0.1", false, "tls", "127.0.0.1", "",
                         ""},
        VerificationCase{"SNIAloneStillChecksTheTargetHost", "DNS:front.test", false, "tls:sni=front.test",
                         "origin.test", "front.test", "x509: certificate is not valid for origin.test"},
        VerificationCase{"SNIWithCertNameAccepted", "DNS:front.test", false, "tls:sni=front.test&certname=front.test",
                         "origin.test", "front.test", ""},
        VerificationCase{"WrongCertNameRejected", "DNS:origin.test", false, "tls:certname=other.test", "origin.test",
                         "", "x509: certificate is not valid for other.test"},
        VerificationCase{"OtherHostRejected", "DNS:origin.test", false, "tls", "other.test", "",
                         "x509: certificate is not valid for other.test"},
        VerificationCase{"ExpiredRejected", "DNS:origin.test", true, "tls", "origin.test", "",
                         "x509: certificate has expired"}),
    [](const auto& info) { return info.param.name; });

TEST(TLSServerVerification, UnknownAuthorityRejected) {
  CORVANE_REQUIRE_PEER(kOpenSSLPath);
  TrustedTestCA();
  OpenSSLServer server(TestCA().Issue("DNS:origin.test"));
  ASSERT_TRUE(server.Ready()) << server.Output();
  asio::io_context io;
  auto conn = RunTask(io, Dial(ToServer(server) + "|tls", "origin.test:443"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "x509: unable to get local issuer certificate");
}

// Whether each dial of `addresses` through `dialer` resumed a session. The
// page is read to its end, so the tickets sent after the handshake have been
// taken in.
std::vector<bool> Resumed(const transport::StreamDialer& dialer, const std::vector<std::string>& addresses) {
  asio::io_context io;
  std::vector<bool> resumed;
  for (const std::string& address : addresses) {
    auto conn = RunTask(io, dialer.DialStream(Context::Background(), address));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) return resumed;
    EXPECT_NE(RunTask(io, FetchStatusPage(**conn)).find("HTTP/1.0 200 ok"), std::string::npos);
    auto& tlsConn = dynamic_cast<tls::streamConn&>(**conn);
    resumed.push_back(tlsConn.ConnectionState().DidResume);
    // The verifier still sees the server's chain on resumption.
    EXPECT_FALSE(tlsConn.ConnectionState().PeerCertificates.empty());
    (*conn)->Close();
  }
  return resumed;
}

// The second connection of a dialer to a destination resumes the first
// one's session.
TEST(TLSServerVerification, DialerResumesSessions) {
  CORVANE_REQUIRE_PEER(kOpenSSLPath);
  OpenSSLServer server(TrustedTestCA().Issue("DNS:origin.test"));
  ASSERT_TRUE(server.Ready()) << server.Output();
  auto providers = config::NewDefaultProviders();
  auto dialer = providers->NewStreamDialer(Context::Background(), ToServer(server) + "|tls");
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  EXPECT_EQ(Resumed(**dialer, {"origin.test:443", "origin.test:443"}), (std::vector<bool>{false, true}));
}

// With a fixed server name every destination sends the same name, yet a
// session stays with the destination it came from: offered to another, its
// ticket would tell that both connections are the same client's.
TEST(TLSServerVerification, SessionsStayWithTheirDestination) {
  CORVANE_REQUIRE_PEER(kOpenSSLPath);
  OpenSSLServer server(TrustedTestCA().Issue("DNS:front.test"));
  ASSERT_TRUE(server.Ready()) << server.Output();
  auto providers = config::NewDefaultProviders();
  auto dialer =
      providers->NewStreamDialer(Context::Background(), ToServer(server) + "|tls:sni=front.test&certname=front.test");
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  EXPECT_EQ(Resumed(**dialer, {"a.test:443", "b.test:443", "a.test:8443", "a.test:443"}),
            (std::vector<bool>{false, false, false, true}));
}

}  // namespace
}  // namespace corvane::testing
