// The proxy reaching destinations through a SOCKS5 server on loopback:
// danted without authentication, a user name and password gate in front of
// it, and danted reached through ss-server. curl is the client, a local
// origin the destination.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "integration/transfer_check.h"
#include "peers/danted.h"
#include "peers/peer.h"
#include "peers/socks5_password_gate.h"
#include "peers/ss_server.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsername = "relay-user";
constexpr const char* kPassword = "Ufq3Lw9sTz";

class SOCKS5Interop : public ::testing::Test {
 protected:
  SOCKS5Interop() : origin_(loop_.io()) { loop_.Start(); }

  static std::string Socks5URL(uint16_t port, const std::string& userinfo = "") {
    return fmt::format("socks5://{}127.0.0.1:{}", userinfo, port);
  }

  LoopThread loop_;
  TestOrigin origin_;
};

TEST_F(SOCKS5Interop, WithoutAuthentication) {
  CORVANE_REQUIRE_PEER(kDantedPath);
  Danted danted;
  ASSERT_TRUE(danted.Ready()) << danted.Output();
  StartedProxy proxy(Socks5URL(danted.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin_);
}

TEST_F(SOCKS5Interop, WithUserNameAndPassword) {
  CORVANE_REQUIRE_PEER(kDantedPath);
  Danted danted;
  ASSERT_TRUE(danted.Ready()) << danted.Output();
  SOCKS5PasswordGate gate(loop_.io(), danted.Port(), kUsername, kPassword);
  StartedProxy proxy(Socks5URL(gate.Port(), fmt::format("{}:{}@", kUsername, kPassword)));
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin_);
  EXPECT_EQ(gate.Refused(), 0);
}

// A refused password ends the request at once with an error answer, and the
// credentials appear nowhere in what the program prints.
TEST_F(SOCKS5Interop, WrongPasswordFailsCleanlyAndQuickly) {
  CORVANE_REQUIRE_PEER(kDantedPath);
  Danted danted;
  ASSERT_TRUE(danted.Ready()) << danted.Output();
  SOCKS5PasswordGate gate(loop_.io(), danted.Port(), kUsername, kPassword);
  const std::string wrong = "Wr0ngPassw0rd";
  StartedProxy proxy(Socks5URL(gate.Port(), fmt::format("{}:{}@", kUsername, wrong)));
  ASSERT_TRUE(proxy.Ready());
  for (bool tunnel : {true, false}) {
    std::vector<std::string> args{"-w", "%{http_code} %{http_connect}", origin_.URL("/bytes/10")};
    if (tunnel) args.push_back("-p");
    auto outcome = CurlThrough(proxy, args);
    EXPECT_NE(outcome.out.find("503"), std::string::npos) << "tunnel " << tunnel << ": " << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find(TestOrigin::Pattern(10)), std::string::npos) << "tunnel " << tunnel;
    EXPECT_EQ(outcome.out.find(wrong), std::string::npos) << "tunnel " << tunnel;
  }
  EXPECT_EQ(gate.Refused(), 2);
  proxy.Process().Signal(SIGTERM);
  auto stopped = proxy.Process().Wait(10s);
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_EQ(stopped.err.find(wrong), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find(kUsername), std::string::npos) << stopped.err;
}

// The SOCKS5 server is itself reached through a Shadowsocks server.
TEST_F(SOCKS5Interop, OverShadowsocks) {
  CORVANE_REQUIRE_PEER(kDantedPath);
  CORVANE_REQUIRE_PEER(kSsServerPath);
  Danted danted;
  ASSERT_TRUE(danted.Ready()) << danted.Output();
  SsServer server("chacha20-ietf-poly1305", "chain password");
  ASSERT_TRUE(server.Ready()) << server.Output();
  StartedProxy proxy(fmt::format("{}|{}", SIP002Key("chacha20-ietf-poly1305", "chain password", server.Port()),
                                 Socks5URL(danted.Port())));
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin_);
}

}  // namespace
}  // namespace corvane::testing
