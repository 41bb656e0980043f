// The program resolving host names through a DNS server of the access key's
// choosing: unbound, which alone knows the names, over UDP and TCP (do53),
// over HTTPS with HTTP/2 (doh), over HTTPS with HTTP/1.1 (nginx in front of
// dnsdist in front of unbound), and over UDP through ss-server, as the key
// says or as a "Transport" header adds. curl is the client, a local origin
// the destination, named "remote.test": a name that resolves to this machine
// is refused, so the name's addresses are of no machine here, and the part
// below the resolving one sends the connections to them to 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "integration/transfer_check.h"
#include "peers/dnsdist.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "peers/unbound.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"
#include "support/trusted_test_ca.h"

namespace corvane::testing {
namespace {

using namespace std::string_literals;

constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "resolver path";
// Below the resolving part: the addresses found lead to the origin.
const std::string kToOrigin = "override:host=127.0.0.1";

// The response code of unbound's answer to an A query for remote.test sent
// straight from this machine's 127.0.0.1; -1 when none comes within 5 s.
int DirectQueryResponseCode(uint16_t port) {
  // ID 0x1234, recursion desired, one question: remote.test, type A, class IN.
  const std::string query =
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x06remote\x04test\x00\x00\x01\x00\x01"s;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::array<unsigned char, 512> reply{};
  ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
  ::close(fd);
  return n >= 4 ? reply[3] & 0x0F : -1;
}
constexpr int kRefused = 5;

class DNSProxy : public ::testing::Test {
 protected:
  DNSProxy() : certificates_(TrustedTestCA().Issue("DNS:dns.test")), origin_(loop_.io()) { loop_.Start(); }

  void SetUp() override { CORVANE_REQUIRE_PEER(kUnboundPath); }

  // Fetches a small body by name through a tunnel and, when no "Transport"
  // header is given (only a tunnel takes one), forwarded.
  void ExpectNamesResolved(const StartedProxy& proxy, const std::string& transport = "") {
    const std::string url = "http://remote.test:" + std::to_string(origin_.Port()) + "/bytes/10";
    std::vector<std::vector<std::string>> ways{{"-p", "--proxy-header", "Transport: " + transport}};
    if (transport.empty()) ways = {{"-p"}, {}};
    for (const auto& way : ways) {
      std::vector<std::string> args{"-s", "-S", url};
      args.insert(args.end(), way.begin(), way.end());
      auto outcome = CurlThrough(proxy, args);
      EXPECT_EQ(outcome.out, TestOrigin::Pattern(10)) << ::testing::PrintToString(way) << ": " << outcome.err;
    }
  }

  TestCertificates certificates_;
  LoopThread loop_;
  TestOrigin origin_;
};

TEST_F(DNSProxy, Do53) {
  Unbound unbound(certificates_);
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  StartedProxy proxy(kToOrigin + "|do53:address=127.0.0.1:" + std::to_string(unbound.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy);
}

TEST_F(DNSProxy, DoHOverHTTP2) {
  Unbound unbound(certificates_);
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  StartedProxy proxy(kToOrigin + "|doh:name=dns.test&address=127.0.0.1:" + std::to_string(unbound.HTTPSPort()));
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy);
}

// nginx speaks HTTP/1.1 only and hands the queries to dnsdist's DNS over
// plain HTTP, which asks unbound.
TEST_F(DNSProxy, DoHOverHTTP1) {
  CORVANE_REQUIRE_PEER(kNginxPath);
  CORVANE_REQUIRE_PEER(kDnsdistPath);
  Unbound unbound(certificates_);
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  Dnsdist dnsdist(unbound.Port(), "www.test.");
  ASSERT_TRUE(dnsdist.Ready()) << dnsdist.Output();
  Nginx::Site site;
  site.directives = "location = /dns-query { proxy_pass http://127.0.0.1:" + std::to_string(dnsdist.HTTPPort()) +
                    "; proxy_http_version 1.1; }\n";
  Nginx nginx(certificates_, site);
  ASSERT_TRUE(nginx.Ready()) << nginx.Output();
  StartedProxy proxy(kToOrigin + "|doh:name=dns.test&address=127.0.0.1:" + std::to_string(nginx.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy);
}

// The resolver refuses every client but ss-server's outgoing address (a
// query straight from this machine gets REFUSED), so names resolve only when
// the queries travel through ss-server: as the key's chain says, or as a
// "Transport" header adds over a key of ss-server alone.
class DNSThroughShadowsocks : public DNSProxy {
 protected:
  void SetUp() override {
    DNSProxy::SetUp();
    CORVANE_REQUIRE_PEER(kSsServerPath);
  }
};

TEST_F(DNSThroughShadowsocks, KeysDo53Part) {
  Unbound unbound(certificates_, "127.0.0.7/32");
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  ASSERT_EQ(DirectQueryResponseCode(unbound.Port()), kRefused);
  SsServer ss(kCipher, kPassword, {"-u", "-b", "127.0.0.7"});
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  StartedProxy proxy(SIP002Key(kCipher, kPassword, ss.Port()) + "|" + kToOrigin +
                     "|do53:address=127.0.0.1:" + std::to_string(unbound.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy);
}

TEST_F(DNSThroughShadowsocks, TransportHeadersDo53Part) {
  Unbound unbound(certificates_, "127.0.0.7/32");
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  ASSERT_EQ(DirectQueryResponseCode(unbound.Port()), kRefused);
  SsServer ss(kCipher, kPassword, {"-u", "-b", "127.0.0.7"});
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  StartedProxy proxy(SIP002Key(kCipher, kPassword, ss.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy, kToOrigin + "|do53:address=127.0.0.1:" + std::to_string(unbound.Port()));
}

}  // namespace
}  // namespace corvane::testing
