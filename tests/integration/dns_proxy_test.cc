// The program resolving host names through a DNS server of the access key's
// choosing: unbound, which alone knows the names, over UDP and TCP (do53),
// over HTTPS with HTTP/2 (doh), over HTTPS with HTTP/1.1 (nginx in front of
// dnsdist in front of unbound), and over UDP through ss-server. curl is the
// client, a local origin the destination, named "www.test".
#include <gtest/gtest.h>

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

constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "resolver path";

class DNSProxy : public ::testing::Test {
 protected:
  DNSProxy() : certificates_(TrustedTestCA().Issue("DNS:dns.test")), origin_(loop_.io()) { loop_.Start(); }

  void SetUp() override { CORVANE_REQUIRE_PEER(kUnboundPath); }

  // Fetches a small body by name, forwarded and through a tunnel.
  void ExpectNamesResolved(const StartedProxy& proxy, const std::string& name = "www.test") {
    const std::string url = "http://" + name + ":" + std::to_string(origin_.Port()) + "/bytes/10";
    for (bool tunnel : {false, true}) {
      std::vector<std::string> args{"-s", "-S", url};
      if (tunnel) args.push_back("-p");
      auto outcome = CurlThrough(proxy, args);
      EXPECT_EQ(outcome.out, TestOrigin::Pattern(10)) << "tunnel " << tunnel << ": " << outcome.err;
    }
  }

  TestCertificates certificates_;
  LoopThread loop_;
  TestOrigin origin_;
};

TEST_F(DNSProxy, Do53) {
  Unbound unbound(certificates_);
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  StartedProxy proxy("do53:address=127.0.0.1:" + std::to_string(unbound.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy);
}

TEST_F(DNSProxy, DoHOverHTTP2) {
  Unbound unbound(certificates_);
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  StartedProxy proxy("doh:name=dns.test&address=127.0.0.1:" + std::to_string(unbound.HTTPSPort()));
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
  StartedProxy proxy("doh:name=dns.test&address=127.0.0.1:" + std::to_string(nginx.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy);
}

// The resolver refuses every client but ss-server's outgoing address, so
// names resolve only when the queries travel through ss-server. Through
// Shadowsocks a connection counts as made before the server has reached the
// destination, so the name has an IPv4 address only: the IPv6 attempt would
// win the race and then find nothing listening.
TEST_F(DNSProxy, Do53ThroughShadowsocks) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  Unbound unbound(certificates_, "127.0.0.7/32");
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  SsServer ss(kCipher, kPassword, {"-u", "-b", "127.0.0.7"});
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  const std::string do53 = "do53:address=127.0.0.1:" + std::to_string(unbound.Port());
  StartedProxy proxy(SIP002Key(kCipher, kPassword, ss.Port()) + "|" + do53);
  ASSERT_TRUE(proxy.Ready());
  ExpectNamesResolved(proxy, "v4.test");

  // unbound refuses without echoing the question, a reply the exchange
  // drops, so the client gives up first.
  StartedProxy direct(do53);
  ASSERT_TRUE(direct.Ready());
  auto refused = CurlThrough(direct, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                                      "http://v4.test:" + std::to_string(origin_.Port()) + "/bytes/10"});
  EXPECT_NE(refused.out, "200") << "the resolver answered a client it refuses";
}

}  // namespace
}  // namespace corvane::testing
