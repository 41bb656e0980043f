// curl through `corvane-helper start` to a Shadowsocks server hidden the way
// such servers are deployed: nginx terminates TLS with a certificate of the
// test's own authority and passes one WebSocket path on to websockify, which
// connects to ss-server. The chain is tls, then ws, then ss; bodies go both
// ways byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "integration/transfer_check.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "peers/websockify.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/temp_file.h"
#include "support/test_certificates.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "Wq8vN3xLr5";
constexpr const char* kPath = "/carrier";

class CarrierChain : public ::testing::Test {
 protected:
  CarrierChain() : origin_(loop_.io()) { loop_.Start(); }

  // ss-server behind websockify behind nginx, each started once the one
  // before it listens.
  void SetUp() override {
    CORVANE_REQUIRE_PEER(kSsServerPath);
    CORVANE_REQUIRE_PEER(kWebsockifyPath);
    CORVANE_REQUIRE_PEER(kNginxPath);
    ss_ = std::make_unique<SsServer>(kCipher, kPassword);
    ASSERT_TRUE(ss_->Ready()) << ss_->Output();
    websockify_ = std::make_unique<Websockify>(ss_->Port());
    ASSERT_TRUE(websockify_->Ready()) << websockify_->Output();
    nginx_ = std::make_unique<Nginx>(certificates_, kPath, websockify_->Port());
    ASSERT_TRUE(nginx_->Ready()) << nginx_->Output();
  }

  // The server named as users name it: the web site's host and port 443,
  // reached on nginx's loopback port.
  static std::string AccessKey(uint16_t nginx_port, const std::string& carriers) {
    return fmt::format("override:host=127.0.0.1&port={}|{}|ss://{}@origin.test:443", nginx_port, carriers,
                       Base64URL(fmt::format("{}:{}", kCipher, kPassword)));
  }

  TestCA ca_;
  TestCertificates certificates_ = ca_.Issue("DNS:origin.test");
  // The helper trusts the test's authority as its system roots.
  TempFile roots_{certificates_.ca};
  std::vector<std::string> launcher_{"/usr/bin/env", fmt::format("SSL_CERT_FILE={}", roots_.Path())};
  LoopThread loop_;
  TestOrigin origin_;
  std::unique_ptr<SsServer> ss_;
  std::unique_ptr<Websockify> websockify_;
  std::unique_ptr<Nginx> nginx_;  // stopped first: it leans on the others
};

TEST_F(CarrierChain, ShadowsocksOverWebSocketOverTLS) {
  StartedProxy proxy(AccessKey(nginx_->Port(), fmt::format("tls|ws:tcp_path={}", kPath)), {}, launcher_);
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin_);
}

// A WebSocket path the web site does not serve, and a certificate for
// another name: the tunnel is refused at once (the proxy keeps the reason to
// itself), and nothing hangs.
TEST_F(CarrierChain, WrongPathOrNameFailsTheTunnel) {
  for (const char* carriers : {"tls|ws:tcp_path=/elsewhere", "tls:certname=other.test|ws:tcp_path=/carrier"}) {
    SCOPED_TRACE(carriers);
    StartedProxy proxy(AccessKey(nginx_->Port(), carriers), {}, launcher_);
    ASSERT_TRUE(proxy.Ready());
    BlockingClient client(proxy.Port());
    client.Send("CONNECT origin.test:80 HTTP/1.1\r\nHost: origin.test:80\r\nConnection: close\r\n\r\n");
    std::string answer = client.ReadAll(std::chrono::seconds(30));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_TRUE(client.PeerClosed()) << answer;
  }
}

}  // namespace
}  // namespace corvane::testing
