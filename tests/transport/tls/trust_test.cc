// One table of server certificates made at test time, each tried through
// both TLS clients of the program: the `tls` part and the HTTPS client (DNS
// over HTTPS, https forwarding). Both accept or refuse a certificate alike,
// with the same message; a refusal ends the handshake with an alert, which
// the server reads; and the server name sent carries no trailing dot.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <functional>
#include <map>
#include <string>

#include "config/provider_container.h"
#include "http/client/client.h"
#include "support/run_task.h"
#include "support/trusted_test_ca.h"
#include "transport/direct/tcp.h"

namespace corvane::testing {
namespace {

namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Second half of the test parameter: it picks the client function that fetches the page and the
// suffix of the test's name.
enum class Path { kTLSPart, kHTTPSClient };

// One row of the table. `error` and `alert` go together: both are empty for a certificate that is
// accepted, both filled for one that is refused, since the test reads `error` alone to decide
// which outcome to check.
struct TrustCase {
  std::string name;
  // A function rather than the certificates themselves, so filling the table at program start
  // issues nothing; the test body calls it once per run.
  std::function<TestCertificates()> certificates;
  // The host dialled, and the server name the server receives.
  std::string host;
  // Differs from `host` in two situations: a trailing dot is gone ("origin.test." arrives as
  // "origin.test"), and an IP address leaves it empty, since TLS server names carry DNS names
  // only.
  std::string sni;
  // Empty when the certificate is accepted.
  std::string error;
  // What the server's handshake then fails with.
  std::string alert;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the row's name instead of a dump of the object's bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

// A leaf for origin.test, with `edit` applied, issued by `issuer`.
TestCertificates Leaf(const TestCA& issuer, std::function<void(CertificateProfile&)> edit = {}) {
  CertificateProfile profile;
  profile.subject_alt_names = "DNS:origin.test";
  // Runs after the default name is set, so an edit can replace or clear it. The default argument
  // is an empty function, and calling that would throw, hence the test.
  if (edit) edit(profile);
  return issuer.Issue(profile);
}

const TestCA& Trusted() { return TrustedTestCA(); }

// An intermediate of the trusted root with a `key` of its own, which the
// root signs with `digest`.
const TestCA& Intermediate(const std::string& key, const std::string& digest = "SHA256") {
  // Intermediates are kept for the life of the process under keys such as "RSA:2048/SHA256", so
  // rows with the same key and digest, and both clients, share one. The returned reference stays
  // good as the map grows, because the map owns each CA through a pointer and never erases one.
  static std::map<std::string, std::unique_ptr<TestCA>> made;
  // operator[] adds a null pointer on first use; binding it by reference lets the assignment below
  // fill the map's own entry.
  std::unique_ptr<TestCA>& intermediate = made[key + "/" + digest];
  if (!intermediate) {
    CertificateProfile profile;
    profile.key = key;
    // This digest is for the root's signature on the intermediate. The digest of a leaf's
    // signature is set through Leaf's `edit`, which is how a row weakens one link of the chain and
    // leaves the other sound.
    profile.digest = digest;
    intermediate = Trusted().NewIntermediate(profile);
  }
  return *intermediate;
}

// A CA of its own that the clients are not told to trust: a leaf from it must fail for want of a
// known issuer, with the same message as a chain whose intermediate was not sent.
const TestCA& Untrusted() {
  static const TestCA ca;
  return ca;
}

// OpenSSL words it as a "CA signature" even when the weak signature is the one on the leaf, so the
// MD5 and SHA1 leaf rows expect this text too.
constexpr const char* kWeakDigest = "x509: CA signature digest algorithm too weak";
// The alert texts are OpenSSL's reason strings and are compared whole. The "sslv3" and "tlsv1" in
// them belong to the string and do not tell which protocol version was negotiated.
constexpr const char* kBadCertificate = "sslv3 alert bad certificate";
constexpr const char* kUnknownCA = "tlsv1 alert unknown ca";

// Fields follow TrustCase: name, certificates, host, server name, client error, server alert.
// Names become part of test names, so they must be unique and hold only letters, digits and
// underscores. The issuer's key decides the kind of signature on a leaf, so the WithRSA rows go
// through an RSA intermediate. A SHA1 signature is refused on a leaf or an intermediate but
// accepted on a root's own certificate, which is trusted by being in the store and not by its
// signature.
const TrustCase kCases[] = {
    {"SoundCertificate", [] { return Leaf(Trusted()); }, "origin.test", "origin.test", "", ""},
    {"RSA2048Leaf", [] { return Leaf(Trusted(), [](auto& s) { s.key = "RSA:2048"; }); }, "origin.test", "origin.test",
     "", ""},
    {"MD5WithRSA", [] { return Leaf(Intermediate("RSA:2048"), [](auto& s) { s.digest = "MD5"; }); }, "origin.test",
     "origin.test", kWeakDigest, kBadCertificate},
    {"SHA1WithRSA", [] { return Leaf(Intermediate("RSA:2048"), [](auto& s) { s.digest = "SHA1"; }); }, "origin.test",
     "origin.test", kWeakDigest, kBadCertificate},
    {"ECDSAWithSHA1", [] { return Leaf(Trusted(), [](auto& s) { s.digest = "SHA1"; }); }, "origin.test", "origin.test",
     kWeakDigest, kBadCertificate},
    {"RSA1024Leaf", [] { return Leaf(Trusted(), [](auto& s) { s.key = "RSA:1024"; }); }, "origin.test", "origin.test",
     "x509: EE certificate key too weak", kBadCertificate},
    {"IntermediateSignedWithSHA1", [] { return Leaf(Intermediate("EC:P-256", "SHA1")); }, "origin.test", "origin.test",
     kWeakDigest, kBadCertificate},
    {"RSA1024Intermediate", [] { return Leaf(Intermediate("RSA:1024")); }, "origin.test", "origin.test",
     "x509: CA certificate key too weak", kBadCertificate},
    {"P192Intermediate", [] { return Leaf(Intermediate("EC:P-192")); }, "origin.test", "origin.test",
     "x509: CA certificate key too weak", kBadCertificate},
    {"RootSigningItselfWithSHA1", [] { return Leaf(TrustedRoots().legacy); }, "origin.test", "origin.test", "", ""},
    {"NameOnlyInCommonName",
     [] {
       // With no alternative names left, the common name is the one place that matches the host,
       // and the row shows that it does not count.
       return Leaf(Trusted(), [](auto& s) {
         s.subject_alt_names = "";
         s.common_name = "origin.test";
       });
     },
     "origin.test", "origin.test", "x509: certificate is not valid for origin.test", kBadCertificate},
    {"PartialWildcard", [] { return Leaf(Trusted(), [](auto& s) { s.subject_alt_names = "DNS:a*.example.test"; }); },
     "ab.example.test", "ab.example.test", "x509: certificate is not valid for ab.example.test", kBadCertificate},
    {"Wildcard", [] { return Leaf(Trusted(), [](auto& s) { s.subject_alt_names = "DNS:*.example.test"; }); },
     "a.example.test", "a.example.test", "", ""},
    {"WildcardCoversOneLabel",
     [] { return Leaf(Trusted(), [](auto& s) { s.subject_alt_names = "DNS:*.example.test"; }); }, "b.a.example.test",
     "b.a.example.test", "x509: certificate is not valid for b.a.example.test", kBadCertificate},
    {"WildcardLeavesOutTheParent",
     [] { return Leaf(Trusted(), [](auto& s) { s.subject_alt_names = "DNS:*.example.test"; }); }, "example.test",
     "example.test", "x509: certificate is not valid for example.test", kBadCertificate},
    {"WildcardOverATopLevelName", [] { return Leaf(Trusted(), [](auto& s) { s.subject_alt_names = "DNS:*.test"; }); },
     "a.test", "a.test", "x509: certificate is not valid for a.test", kBadCertificate},
    {"TrailingDot", [] { return Leaf(Trusted()); }, "origin.test.", "origin.test", "", ""},
    {"Expired",
     [] {
       // Times are offsets from now: valid from 48 hours ago until one hour ago. The hour of
       // margin keeps the result from hanging on the exact moment of the run.
       return Leaf(Trusted(), [](auto& s) {
         s.not_before = std::chrono::hours(-48);
         s.not_after = std::chrono::hours(-1);
       });
     },
     "origin.test", "origin.test", "x509: certificate has expired", "sslv3 alert certificate expired"},
    {"NotYetValid",
     [] {
       // The window opens in one hour. Unlike an expired certificate, which has an alert of its
       // own, this one is answered with the general bad certificate alert.
       return Leaf(Trusted(), [](auto& s) {
         s.not_before = std::chrono::hours(1);
         s.not_after = std::chrono::hours(48);
       });
     },
     "origin.test", "origin.test", "x509: certificate is not yet valid", kBadCertificate},
    {"ForClientsOnly", [] { return Leaf(Trusted(), [](auto& s) { s.extended_key_usage = "clientAuth"; }); },
     "origin.test", "origin.test", "x509: unsuitable certificate purpose", "sslv3 alert unsupported certificate"},
    {"IntermediateSent", [] { return Leaf(Intermediate("EC:P-256")); }, "origin.test", "origin.test", "", ""},
    {"IntermediateMissing",
     [] { return Leaf(Intermediate("EC:P-256"), [](auto& s) { s.send_intermediates = false; }); }, "origin.test",
     "origin.test", "x509: unable to get local issuer certificate", kUnknownCA},
    {"UnknownAuthority", [] { return Leaf(Untrusted()); }, "origin.test", "origin.test",
     "x509: unable to get local issuer certificate", kUnknownCA},
    {"Address", [] { return Leaf(Trusted(), [](auto& s) { s.subject_alt_names = "IP:127.0.0.1"; }); }, "127.0.0.1", "",
     "", ""},
    {"AddressOnlyInCommonName",
     [] {
       // An address has to stand in an IP alternative name, as in the Address row; the same text
       // in the common name is refused.
       return Leaf(Trusted(), [](auto& s) {
         s.subject_alt_names = "";
         s.common_name = "127.0.0.1";
       });
     },
     "127.0.0.1", "", "x509: certificate is not valid for 127.0.0.1", kBadCertificate},
};

// What the server saw of one connection.
struct ServerSaw {
  std::string sni;
  // The engine's reason when the handshake failed.
  std::string handshake_error;
};

// Serves one connection: the handshake, then one answer to whatever head
// comes.
Task<ServerSaw> ServeOnce(tcp::acceptor& acceptor, ssl::context& tls) {
  // Each step uses kUseTuple, so failures come back as values. An exception here would make the &&
  // in the test cancel the client and lose its result.
  ServerSaw saw;
  auto [accept_ec, socket] = co_await acceptor.async_accept(kUseTuple);
  if (accept_ec) {
    saw.handshake_error = accept_ec.message();
    co_return saw;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
  // Read before `ec` is looked at, because the test checks the name for refused handshakes too.
  // The text belongs to the TLS session, so it is copied; null, when the client sent no name,
  // leaves the field empty.
  if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) saw.sni = sni;
  if (ec) {
    // The client's alert arrives as an error of the SSL category, whose bare reason is what the
    // table holds. Other failures, or a code without a reason text, fall back to the general
    // message.
    const char* reason =
        ec.category() == asio::error::get_ssl_category() ? ERR_reason_error_string(ec.value()) : nullptr;
    saw.handshake_error = reason ? reason : ec.message();
    co_return saw;
  }
  std::string head;
  co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", kUseTuple);
  // The results of the read, the write and the shutdown are dropped, since the test judges this
  // part by the body the client gets.
  co_await asio::async_write(
      stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
      kUseTuple);
  // Sends close_notify, which ends the read loop of GetThroughTLSPart: that loop reads until an
  // error and pays no heed to Content-Length.
  co_await stream.async_shutdown(kUseTuple);
  co_return saw;
}

// The body of "GET /" through a `tls` part to the server, whatever `host`.
Task<Result<std::string>> GetThroughTLSPart(uint16_t port, std::string host) {
  auto providers = config::NewDefaultProviders();
  Context ctx = Context::Background();
  // The override sends the connection to the local server whatever is dialled, so the table's
  // hosts need no DNS and port 443 is never used, while the `tls` part still sees the real host
  // name.
  auto dialer = providers->NewStreamDialer(ctx, fmt::format("override:host=127.0.0.1&port={}|tls", port));
  if (!dialer) co_return Fail(dialer.error());
  auto conn = co_await (*dialer)->DialStream(ctx, host + ":443");
  // Refusals must surface here: nothing after this point returns a failure, so a certificate
  // refused any later would count as accepted.
  if (!conn) co_return Fail(conn.error());
  std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  co_await (*conn)->Write(ConstBytes(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  std::string response;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    IoResult read = co_await (*conn)->Read(buffer);
    // Bytes are taken before the error is looked at, because one read may bring both.
    response.append(reinterpret_cast<const char*>(buffer.data()), read.n);
    if (read.err) break;
  }
  (*conn)->Close();
  size_t body = response.find("\r\n\r\n");
  // Without a blank line the whole response is returned, so the failed comparison with "ok" shows
  // what did arrive.
  co_return body == std::string::npos ? response : response.substr(body + 4);
}

// The same through the HTTPS client.
Task<Result<std::string>> GetThroughHTTPSClient(uint16_t port, std::string host) {
  // Both strings are ignored and the connection goes to the local server, so the host in the URL
  // serves for the server name and the certificate check without being resolved.
  http::Client client([port](Context ctx, std::string, std::string) -> Task<Result<transport::StreamConnPtr>> {
    transport::TCPDialer dialer;
    co_return co_await dialer.DialStream(ctx, fmt::format("127.0.0.1:{}", port));
  });
  http::ClientRequest request;
  request.method = "GET";
  // parse_uri returns a view into the temporary string; building a url from it copies the text
  // before that string is destroyed at the end of the statement.
  request.url = boost::urls::url(*boost::urls::parse_uri("https://" + host + "/"));
  auto response = co_await client.Do(Context::Background(), std::move(request));
  if (!response) co_return Fail(response.error());
  std::string body;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    IoResult read = co_await response->body->Read(buffer);
    body.append(reinterpret_cast<const char*>(buffer.data()), read.n);
    if (read.err) break;
  }
  co_return body;
}

class Trust : public ::testing::TestWithParam<std::tuple<TrustCase, Path>> {};

TEST_P(Trust, BothClientsAcceptOrRefuseAlike) {
  const auto& [c, path] = GetParam();
  // Called for its effect, as the result is dropped, and ahead of the certificates and of either
  // client.
  TrustedRoots();
  TestCertificates certificates = c.certificates();
  auto tls = ServerTLSContext(certificates);
  asio::io_context io;
  // Port 0 lets the system choose a free one. The acceptor is listening before the client starts,
  // so a connection made ahead of async_accept waits in the queue.
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  auto get = path == Path::kTLSPart ? GetThroughTLSPart : GetThroughHTTPSClient;

  using namespace asio::experimental::awaitable_operators;
  auto [got, saw] = RunTask(io, [&]() -> Task<std::tuple<Result<std::string>, ServerSaw>> {
    // Made apart from the co_await: g++ 12 may destroy a temporary made
    // inside a co_await expression twice.
    Task<Result<std::string>> client_side = get(port, c.host);
    Task<ServerSaw> server_side = ServeOnce(acceptor, *tls);
    // Completes when both sides have, and yields their results in operand order, hence `got` then
    // `saw`. A refused client returns its error as a value, so the server still runs on and reads
    // the alert.
    co_return co_await (std::move(client_side) && std::move(server_side));
  }());

  EXPECT_EQ(saw.sni, c.sni);
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, "ok");
    EXPECT_EQ(saw.handshake_error, "");
  } else {
    // ASSERT and not EXPECT, because error() below is meaningful only when there is no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(saw.handshake_error, c.alert);
  }
}

// Runs each row once per client, under names such as Expired_TLSPart and Expired_HTTPSClient.
INSTANTIATE_TEST_SUITE_P(Certificates, Trust,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Path::kTLSPart, Path::kHTTPSClient)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Path::kTLSPart ? "_TLSPart" : "_HTTPSClient");
                         });

}  // namespace
}  // namespace corvane::testing
