// The proxy's port as a SOCKS server, against clients nobody here wrote:
// curl in its four SOCKS modes moving 64 MiB each way, and PySocks
// (python3-socks) sending datagrams through UDP associations, over the
// direct chain and through shadowsocks-libev's ss-server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datagram_echo.h"
#include "integration/transfer_check.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "peers/unbound.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/temp_file.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "socks front door";
constexpr const char* kPython = "/usr/bin/python3";
// A name nothing resolves but the chain, whose last part sends every host
// to 127.0.0.1.
constexpr const char* kOriginName = "origin.corvane.test";

struct CurlMode {
  const char* name;
  const char* option;
  // The client hands the name to the proxy instead of resolving it.
  bool sends_name;
};

struct Chain {
  const char* name;
  bool shadowsocks;
};

std::string ChainKey(const Chain& chain, uint16_t ss_port) {
  std::string tail = "override:host=127.0.0.1";
  return chain.shadowsocks ? SIP002Key(kCipher, kPassword, ss_port) + "|" + tail : tail;
}

class SocksCurl : public ::testing::TestWithParam<std::tuple<CurlMode, Chain>> {
 protected:
  SocksCurl() : origin_(loop_.io()) { loop_.Start(); }

  ProcessOutcome Curl(const StartedProxy& proxy, std::vector<std::string> args) {
    const CurlMode& mode = std::get<0>(GetParam());
    std::vector<std::string> argv{
        "/usr/bin/curl", "-sS", "--max-time", "60", mode.option, "127.0.0.1:" + std::to_string(proxy.Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, 90s);
  }
  std::string URL(const std::string& path) {
    std::string host = std::get<0>(GetParam()).sends_name ? kOriginName : "127.0.0.1";
    return "http://" + host + ":" + std::to_string(origin_.Port()) + path;
  }

  LoopThread loop_;
  TestOrigin origin_;
};

TEST_P(SocksCurl, CarriesBytesUnchangedBothWays) {
  const Chain& chain = std::get<1>(GetParam());
  std::unique_ptr<SsServer> ss;
  if (chain.shadowsocks) {
    CORVANE_REQUIRE_PEER(kSsServerPath);
    ss = std::make_unique<SsServer>(kCipher, kPassword);
    ASSERT_TRUE(ss->Ready()) << ss->Output();
  }
  StartedProxy proxy(ChainKey(chain, ss ? ss->Port() : 0));
  ASSERT_TRUE(proxy.Ready());

  auto downloaded = Curl(proxy, {URL("/bytes/" + std::to_string(kLargeBody))});
  EXPECT_EQ(downloaded.exit_status, 0) << downloaded.err;
  EXPECT_TRUE(downloaded.out == TestOrigin::Pattern(kLargeBody)) << "download differs";

  std::string body = TestOrigin::Pattern(kLargeBody);
  body[kLargeBody / 2] = 'X';  // not a repeat of the pattern alone
  TempFile upload(body);
  auto echoed = Curl(proxy, {"--data-binary", "@" + upload.Path(), URL("/echo")});
  EXPECT_EQ(echoed.exit_status, 0) << echoed.err;
  EXPECT_TRUE(echoed.out.size() >= body.size() && echoed.out.ends_with(body)) << "upload differs";
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndChains, SocksCurl,
    ::testing::Combine(::testing::Values(CurlMode{"socks5", "--socks5", false},
                                         CurlMode{"socks5_hostname", "--socks5-hostname", true},
                                         CurlMode{"socks4", "--socks4", false}, CurlMode{"socks4a", "--socks4a", true}),
                       ::testing::Values(Chain{"direct", false}, Chain{"shadowsocks", true})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

// PySocks run by Debian's Python, with the client script beside this file.
ProcessOutcome PySocks(std::vector<std::string> args) {
  std::vector<std::string> argv{kPython, std::string(CORVANE_SOURCE_DIR) + "/tests/integration/socks_udp_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, 120s);
}

class SocksUDP : public ::testing::TestWithParam<Chain> {
 protected:
  SocksUDP() : echo_(loop_.io()) { loop_.Start(); }
  void SetUp() override { ASSERT_TRUE(PeerAvailable(kPython)) << "python3 (scripts/setup --test installs it)"; }

  LoopThread loop_;
  UDPEcho echo_;
};

TEST_P(SocksUDP, EchoesAThousandDatagramsIntact) {
  std::unique_ptr<SsServer> ss;
  if (GetParam().shadowsocks) {
    CORVANE_REQUIRE_PEER(kSsServerPath);
    ss = std::make_unique<SsServer>(kCipher, kPassword, std::vector<std::string>{"-u"});
    ASSERT_TRUE(ss->Ready()) << ss->Output();
  }
  // The packet side of an ss key is its listener; the direct chain only
  // dials, one connection per target.
  StartedProxy proxy(GetParam().shadowsocks ? SIP002Key(kCipher, kPassword, ss->Port()) : "override:");
  ASSERT_TRUE(proxy.Ready());
  std::string port = echo_.Address().substr(echo_.Address().rfind(':') + 1);
  auto outcome = PySocks({"echo", std::to_string(proxy.Port()), "127.0.0.1", port, "1000"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "intact 1000\n") << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Chains, SocksUDP, ::testing::Values(Chain{"direct", false}, Chain{"shadowsocks", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// unbound answers only ss-server's outgoing address, so an answer proves the
// query went through the association and ss-server's UDP relay.
TEST(SocksUDPResolver, QueryThroughShadowsocksIsAnswered) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  CORVANE_REQUIRE_PEER(kUnboundPath);
  ASSERT_TRUE(PeerAvailable(kPython));
  TestCertificates certificates = MakeTestCertificates("DNS:dns.test");
  Unbound unbound(certificates, "127.0.0.7/32");
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  SsServer ss(kCipher, kPassword, {"-u", "-b", "127.0.0.7"});
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  StartedProxy proxy(SIP002Key(kCipher, kPassword, ss.Port()));
  ASSERT_TRUE(proxy.Ready());
  const std::string unbound_port = std::to_string(unbound.Port());

  auto answered = PySocks({"dns", std::to_string(proxy.Port()), "127.0.0.1", unbound_port, "www.test"});
  EXPECT_EQ(answered.out, "A 127.0.0.1\n") << answered.err << unbound.Output();

  auto direct = PySocks({"dns", "direct", "127.0.0.1", unbound_port, "www.test"});
  EXPECT_EQ(direct.out.find("A "), std::string::npos) << "the resolver answered a client it refuses";
}

}  // namespace
}  // namespace corvane::testing
