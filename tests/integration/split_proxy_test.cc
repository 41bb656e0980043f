// The proxy with a split part in its chain, straight to a local origin and
// below a Shadowsocks part to shadowsocks-libev's ss-server, with curl as the
// client. The cut writes must leave every byte as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/transfer_check.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

class SplitProxy : public ::testing::Test {
 protected:
  SplitProxy() : origin_(loop_.io()) { loop_.Start(); }

  LoopThread loop_;
  TestOrigin origin_;
};

TEST_F(SplitProxy, DirectChainCarriesBytesUnchanged) {
  StartedProxy proxy("split:1,3*2,0,-4,100");
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin_);
}

// Below Shadowsocks the cuts fall in the salt and the first sealed chunk,
// which the server must still put together.
TEST_F(SplitProxy, SplitBelowShadowsocksCarriesBytesUnchanged) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  const std::string cipher = "chacha20-ietf-poly1305";
  const std::string password = "splitBelow123";
  SsServer server(cipher, password);
  ASSERT_TRUE(server.Ready()) << server.Output();
  StartedProxy proxy(fmt::format("split:2,20*1,40|ss://{}:{}@127.0.0.1:{}", cipher, password, server.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin_);
}

}  // namespace
}  // namespace corvane::testing
