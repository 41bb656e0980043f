// A page on a domain whose name resolves to this machine must not reach,
// through the proxy, the services that listen only on its loopback. The real
// program refuses such a name with 403 wherever it looks names up itself (the
// system resolver of its direct parts, a do53 part), for tunnels and
// forwarded requests alike, and dials IP literals and localhost as asked.
// Names a remote server looks up are its business: through ss-server they
// reach this machine as before.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "peers/peer.h"
#include "peers/ss_server.h"
#include "peers/unbound.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"
#include "support/trusted_test_ca.h"

#ifndef REBIND_LOOKUP_PATH
#error "REBIND_LOOKUP_PATH must name the preloadable resolver of .rebind.test names"
#endif

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRefusal = "host name resolves to a loopback or unspecified address";

// Runs what follows with the resolver that answers 127.0.0.1 for names under
// .rebind.test preloaded, ahead of any sanitizer runtime.
std::vector<std::string> WithRebindingResolver() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"/usr/bin/env", "LD_PRELOAD=" REBIND_LOOKUP_PATH,
          std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

std::vector<std::string> Helper(std::vector<std::string> args) {
  std::vector<std::string> argv = WithRebindingResolver();
  for (const std::vector<std::string>& part : {HelperCommand(), args})
    argv.insert(argv.end(), part.begin(), part.end());
  return argv;
}

struct Answer {
  std::string status_line;
  std::string body;
};

// One request through the proxy, answered and closed.
Answer Ask(const StartedProxy& proxy, const std::string& request) {
  BlockingClient client(proxy.Port());
  client.Send(request);
  std::string answer = client.ReadAll();
  size_t line_end = answer.find("\r\n");
  size_t head_end = answer.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return Answer{answer, ""};
  return Answer{answer.substr(0, line_end), answer.substr(head_end + 4)};
}

class Rebinding : public ::testing::Test {
 protected:
  Rebinding() : origin_(loop_.io()) { loop_.Start(); }

  std::string Authority(const std::string& host) const { return host + ":" + std::to_string(origin_.Port()); }

  // Both ways to reach `host`'s origin are refused with 403.
  void ExpectRefused(const StartedProxy& proxy, const std::string& host) {
    SCOPED_TRACE(host);
    const std::string authority = Authority(host);
    Answer tunnel =
        Ask(proxy, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(tunnel.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(tunnel.body, "Refused to connect to " + authority + ": " + kRefusal + "\n");
    Answer forwarded = Ask(proxy, "GET http://" + authority + "/bytes/10 HTTP/1.1\r\nHost: " + authority +
                                      "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(forwarded.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(forwarded.body, std::string("Refused to fetch destination: ") + kRefusal + "\n");
    EXPECT_EQ(OnLoop(loop_, [this] { return origin_.Requests(); }), 0u) << "the origin was reached";
  }

  // Both ways to reach `host`'s origin fetch its page.
  void ExpectReached(const StartedProxy& proxy, const std::string& host) {
    SCOPED_TRACE(host);
    for (bool tunnel : {true, false}) {
      std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30", "-x", proxy.URL()};
      if (tunnel) argv.push_back("-p");
      argv.push_back("http://" + Authority(host) + "/bytes/10");
      auto outcome = RunProcess(argv, std::chrono::seconds(60));
      EXPECT_EQ(outcome.out, TestOrigin::Pattern(10)) << "tunnel " << tunnel << ": " << outcome.err;
    }
  }

  LoopThread loop_;
  TestOrigin origin_;
};

// A do53 part looks names up in unbound's zone, where these lead here in
// every form: 127.0.0.1 and ::1, 127.0.0.1 alone, ::ffff:127.0.0.1, 0.0.0.0.
TEST_F(Rebinding, NamesADo53PartLooksUp) {
  CORVANE_REQUIRE_PEER(kUnboundPath);
  Unbound unbound(TrustedTestCA().Issue("DNS:dns.test"));
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  StartedProxy proxy("do53:address=127.0.0.1:" + std::to_string(unbound.Port()));
  ASSERT_TRUE(proxy.Ready());
  for (const char* host : {"www.test", "v4.test", "mapped.test", "zero.test"}) ExpectRefused(proxy, host);
  for (const char* host : {"127.0.0.1", "localhost"}) ExpectReached(proxy, host);
}

// The direct parts look names up with the system resolver, which the
// preloaded one teaches that names under .rebind.test are 127.0.0.1.
TEST_F(Rebinding, NamesTheSystemResolverLooksUp) {
  StartedProxy proxy("override:", {}, WithRebindingResolver());
  ASSERT_TRUE(proxy.Ready());
  ExpectRefused(proxy, "origin.rebind.test");
  for (const char* host : {"127.0.0.1", "localhost"}) ExpectReached(proxy, host);
}

// The rule is for dialing out: the program's own listener may be named by any
// name of this machine, to listen on and to be asked about.
TEST(RebindingRule, LeavesTheProgramsOwnListenerAlone) {
  const std::string listen = "proxy.rebind.test:" + std::to_string(ClosedPort());
  ChildProcess proxy(Helper({"start", "-access-key", "override:", "-listen", listen}));
  ASSERT_EQ(proxy.ReadLine(20s), "PROXY_READY");
  ProcessOutcome status = RunProcess(Helper({"status", "-listen", listen}), 20s);
  EXPECT_EQ(status.out, "RUNNING\n") << status.err;
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Wait(10s).exit_status, 0);
}

// ss-server looks the names up in unbound's zone itself.
TEST_F(Rebinding, NamesARemoteServerLooksUpAreItsBusiness) {
  CORVANE_REQUIRE_PEER(kUnboundPath);
  CORVANE_REQUIRE_PEER(kSsServerPath);
  Unbound unbound(TrustedTestCA().Issue("DNS:dns.test"));
  ASSERT_TRUE(unbound.Ready()) << unbound.Output();
  SsServer ss("chacha20-ietf-poly1305", "remote lookups", {"-d", "127.0.0.1:" + std::to_string(unbound.Port())});
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  StartedProxy proxy(SIP002Key("chacha20-ietf-poly1305", "remote lookups", ss.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectReached(proxy, "v4.test");
}

}  // namespace
}  // namespace corvane::testing
