/*
 * Checks the client over TLS: certificate verification, connection reuse, bodies in both
 * directions and the handshake time limit. The origin serves a certificate from a test authority,
 * and a client accepts it only when its options come from Trusting. Since redirect_dials is on,
 * any host in a URL leads to the origin, so a test picks the name to be verified freely.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client/client_test_util.h"
#include "support/test_certificates.h"

namespace corvane::http::testing {
namespace {

using corvane::testing::MakeTestCertificates;
using corvane::testing::ServerTLSContext;
using corvane::testing::TestCertificates;

const TestCertificates& Certificates() {
  // Made once and shared, so the authority the clients trust is the one that signed the origin's
  // certificate. The two entries here are the only names it is valid for.
  static const TestCertificates certificates = MakeTestCertificates("DNS:origin.test,IP:127.0.0.1");
  return certificates;
}

class TLSClientTest : public ClientTest {
 protected:
  TLSClientTest() : ClientTest(Options()) { redirect_dials = true; }

  static TestOrigin::Options Options() {
    TestOrigin::Options options;
    options.tls = ServerTLSContext(Certificates());
    return options;
  }

  std::string URL(std::string_view host, std::string_view path) {
    return fmt::format("https://{}:{}{}", host, origin.Port(), path);
  }

  ClientOptions Trusting() {
    ClientOptions options;
    options.extra_root_certificates = Certificates().ca;
    return options;
  }
};

TEST_F(TLSClientTest, FetchesOverVerifiedTLSAndReusesTheConnection) {
  auto client = NewClient(Trusting());
  // Coming back to origin.test after another destination shows that its connection was kept
  // meanwhile.
  for (std::string_view host : {"origin.test", "127.0.0.1", "origin.test"}) {
    SCOPED_TRACE(host);
    auto fetched = Run(Fetch(*client, NewRequest("GET", URL(host, "/bytes/50000"))));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, TestOrigin::Pattern(50000));
  }
  // One connection per destination: the name and the address are two.
  EXPECT_EQ(origin.Connections(), 2);
}

TEST_F(TLSClientTest, GzipAndStreamedBodiesWorkOverTLS) {
  auto client = NewClient(Trusting());
  auto gzip = Run(Fetch(*client, NewRequest("GET", URL("origin.test", "/gzip"))));
  ASSERT_TRUE(gzip) << gzip.error().Message();
  EXPECT_EQ(gzip->body, TestOrigin::GzipText());
  auto body = TestOrigin::Pattern(100000);
  // The reader hands out the 100000 bytes in pieces of 3000, so the body takes 33 full pieces and
  // one of 1000.
  auto post =
      Run(Fetch(*client, NewRequest("POST", URL("origin.test", "/echo"), std::make_shared<StringReader>(body, 3000))));
  ASSERT_TRUE(post) << post.error().Message();
  EXPECT_EQ(origin.LastBody(), body);
  EXPECT_EQ(origin.Connections(), 1);
}

// The message is the certificate check's own, as the `tls` part gives it.
TEST_F(TLSClientTest, RefusesCertificatesItCannotVerify) {
  struct Case {
    std::string name;
    bool trusted;
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"unknown authority", false, "origin.test", "x509: unable to get local issuer certificate"},
      {"name not in certificate", true, "other.test", "x509: certificate is not valid for other.test"},
      {"address not in certificate", true, "127.0.0.2", "x509: certificate is not valid for 127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(c.trusted ? Trusting() : ClientOptions{});
    auto fetched = Run(Fetch(*client, NewRequest("GET", URL(c.host, "/bytes/1"))));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().Message(), c.error);
  }
  // Verification fails during the handshake, before any part of a request is sent.
  EXPECT_EQ(origin.Requests(), 0);
}

TEST_F(TLSClientTest, HandshakeTimeoutEndsASilentServer) {
  // A listener that accepts and never speaks.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Otherwise the dial would end up at the origin, which does answer the handshake.
  redirect_dials = false;
  ClientOptions options = Trusting();
  // Far below the 5 seconds given to Run, so it is this limit that ends the fetch.
  options.tls_handshake_timeout = std::chrono::milliseconds(100);
  auto client = NewClient(options);
  auto fetched =
      Run(Fetch(*client, NewRequest("GET", fmt::format("https://127.0.0.1:{}/", silent.local_endpoint().port()))),
          std::chrono::seconds(5));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Message(), "TLS handshake timeout");
  EXPECT_TRUE(Is(fetched.error(), ErrTimeout()));
}

}  // namespace
}  // namespace corvane::http::testing
