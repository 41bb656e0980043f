// Runs the Windows build through wine as the desktop application runs it:
// readiness, a GET and a CONNECT to origins on this side through a direct
// chain and through ss-server, and Ctrl+C.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include "peers/peer.h"
#include "peers/ss_server.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/started_proxy.h"
#include "support/tunnel_clients.h"
#include "support/tunnel_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// One GET to an origin that answers "hello", and one tunnel to an origin
// that echoes and says "bye" at the end of its input. Through ss-server the
// client's end of stream ends both directions, so the tunnel is checked for
// the echo alone; the direct chain's copy must pass the half close on.
void ExpectGetAndConnect(StartedProxy& proxy, TunnelOrigin& http, TunnelOrigin& echo, bool half_close) {
  ProcessOutcome fetched =
      RunProcess({"/usr/bin/curl", "-sS", "-x", proxy.URL(), fmt::format("http://127.0.0.1:{}/", http.Port())}, 30s);
  EXPECT_EQ(fetched.exit_status, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "hello");

  BlockingClient client(proxy.Port());
  client.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo.Port()));
  ASSERT_EQ(client.ReadExactly(kEstablished.size(), 30s), kEstablished);
  const std::string sent = "through the tunnel";
  client.Send(sent);
  if (!half_close) {
    EXPECT_EQ(client.ReadExactly(sent.size(), 30s), sent);
    return;
  }
  client.CloseWrite();
  EXPECT_EQ(client.ReadAll(30s), sent + "bye");
}

TEST(WineStartTest, ServesAGetAndAConnectThroughEachChain) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  SsServer ss("chacha20-ietf-poly1305", "wine chain password");
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  LoopThread loop;
  TunnelOrigin http(loop.io(), TunnelOrigin::Mode::kHttp);
  TunnelOrigin echo(loop.io(), TunnelOrigin::Mode::kEcho);
  loop.Start();
  struct Case {
    std::string name;
    std::string key;
    bool half_close;
  } cases[] = {
      {"direct", "override:", true},
      {"shadowsocks", SIP002Key("chacha20-ietf-poly1305", "wine chain password", ss.Port()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProxy proxy(c.key);
    ASSERT_TRUE(proxy.Ready()) << proxy.Process().Wait(1s).err;
    ExpectGetAndConnect(proxy, http, echo, c.half_close);
  }
}

// Wine turns the interrupt signal into the console's Ctrl+C event.
TEST(WineStartTest, CtrlCEndsItWithStatusZero) {
  StartedProxy proxy("override:");
  ASSERT_TRUE(proxy.Ready()) << proxy.Process().Wait(1s).err;
  proxy.Process().Signal(SIGINT);
  ProcessOutcome outcome = proxy.Process().Wait(30s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace corvane::testing
