// The real program on a slow, lossy path that dies and comes back: a link
// of our own between a client and a server network namespace (root only),
// 100 ms round trip, losing packets by fixed patterns or all of them for a
// while. The proxy and curl run in the client namespace; unbound, ss-server
// and the origins that must be reached over the link in the server one.
#include "support/lossy_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer.h"
#include "peers/ss_server.h"
#include "peers/unbound.h"
#include "support/loopback.h"
#include "support/network_namespaces.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"
#include "support/trusted_test_ca.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCurlPath = "/usr/bin/curl";
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "lossy path";
constexpr auto kOneWayDelay = 50ms;
constexpr int kLookups = 50;
// The third copy of a query leaves 3 s after the first; with a round trip
// on top, a lookup that needs it takes a little over 3.1 s (losing every
// third datagram, one does), and a busy machine may add to that. A copy
// sent later than that would take it past this bound.
constexpr double kSlowestLookupSeconds = 4.0;

// What curl reported for one request.
struct Fetched {
  ProcessOutcome outcome;
  std::string body;
  int status = 0;
  double seconds = 0;
};

// The written-out status and total time follow the body on a line of their own.
Fetched Parse(ProcessOutcome outcome) {
  Fetched fetched;
  fetched.outcome = std::move(outcome);
  const std::string& out = fetched.outcome.out;
  size_t line = out.rfind('\n');
  if (line == std::string::npos) return fetched;
  fetched.body = out.substr(0, line);
  std::istringstream(out.substr(line + 1)) >> fetched.status >> fetched.seconds;
  return fetched;
}

class LossyLinkTest : public ::testing::Test {
 protected:
  LossyLinkTest() : certificates_(TrustedTestCA().Issue("DNS:dns.test")) {}

  void SetUp() override {
    if (::geteuid() != 0) {
      if (RunningUnderCI()) FAIL() << "network namespaces need root, and CI runs as root";
      GTEST_SKIP() << "network namespaces need root; run as root to test the proxy on a lossy link";
    }
    CORVANE_REQUIRE_PEER(kIpPath);
    CORVANE_REQUIRE_PEER(kCurlPath);
    link_ = std::make_unique<LossyLink>(kOneWayDelay);
    ASSERT_EQ(link_->Failure(), "");
  }

  // An origin in namespace `name`, served by the loop thread.
  void StartOrigin(const std::string& name, TestOrigin::Options options = {}) {
    EnteredNamespace inside(name);
    origin_ = std::make_unique<TestOrigin>(loop_.io(), options);
    loop_.Start();
  }

  void StartProxy(const std::string& chain) {
    proxy_ = std::make_unique<StartedProxy>(chain, std::vector<std::string>{}, RoutedNamespaces::In(link_->Client()));
    ASSERT_TRUE(proxy_->Ready());
  }

  PeerPlace ServerPlace() const { return PeerPlace{LossyLink::kServerIP, link_->Server()}; }

  // curl through the proxy, inside the client namespace.
  std::vector<std::string> Curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = RoutedNamespaces::In(link_->Client());
    argv.insert(argv.end(), {kCurlPath, "-sS", "--max-time", "60", "-x", proxy_->URL()});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Through a tunnel of its own, so that the proxy dials, and looks the name
  // up, for every fetch.
  Fetched Fetch(const std::string& url) {
    return Parse(RunProcess(Curl({"-p", "-w", "\n%{http_code} %{time_total}", url}), 90s));
  }

  // An origin in the client namespace on its end of the link, which a name
  // only the resolver across the link knows leads to. (The proxy refuses a
  // name that leads to loopback.)
  void StartOriginByName() {
    TestOrigin::Options options;
    options.listen_ip = LossyLink::kClientIP;
    StartOrigin(link_->Client(), options);
  }

  // The resolver across the link, which knows that name.
  std::unique_ptr<Unbound> StartResolver() {
    return std::make_unique<Unbound>(
        certificates_, std::string(LossyLink::kClientIP) + "/32", ServerPlace(),
        std::vector<std::string>{std::string("origin.test. 300 IN A ") + LossyLink::kClientIP});
  }

  // A small body from that origin, by that name.
  std::string ByName() const { return "http://origin.test:" + std::to_string(origin_->Port()) + "/bytes/10"; }

  // 50 lookups one after the other, the link losing what `pattern` (given
  // the resolver's port) picks.
  void ExpectLookupsSurvive(std::function<std::unique_ptr<LossPattern>(uint16_t port)> pattern) {
    StartOriginByName();
    auto unbound = StartResolver();
    ASSERT_TRUE(unbound->Ready()) << unbound->Output();
    ASSERT_NO_FATAL_FAILURE(
        StartProxy("do53:address=" + std::string(LossyLink::kServerIP) + ":" + std::to_string(unbound->Port())));
    link_->SetLossPattern(pattern(unbound->Port()));
    for (int i = 0; i < kLookups; ++i) {
      Fetched fetched = Fetch(ByName());
      ASSERT_EQ(fetched.status, 200) << "lookup " << i << ": " << fetched.outcome.err;
      EXPECT_EQ(fetched.body, TestOrigin::Pattern(10));
      EXPECT_LT(fetched.seconds, kSlowestLookupSeconds) << "lookup " << i;
    }
    // The pattern did lose datagrams: more than one in every lookup.
    EXPECT_GT(link_->Lost(), static_cast<uint64_t>(kLookups));
  }

  TestCertificates certificates_;
  // Destroyed in reverse: the processes and the origin go before the
  // namespaces they live in.
  std::unique_ptr<LossyLink> link_;
  LoopThread loop_;
  std::unique_ptr<TestOrigin> origin_;
  std::unique_ptr<StartedProxy> proxy_;
};

TEST_F(LossyLinkTest, Do53LookupsLosingTheFirstCopyOfEveryQuery) {
  CORVANE_REQUIRE_PEER(kUnboundPath);
  ExpectLookupsSurvive(LoseFirstCopyOfEachQuery);
}

TEST_F(LossyLinkTest, Do53LookupsLosingEveryThirdDatagram) {
  CORVANE_REQUIRE_PEER(kUnboundPath);
  ExpectLookupsSurvive([](uint16_t) { return LoseEveryNth(3); });
}

// TCP on both sides of ss-server waits the hole out; nothing of ours may
// give up on a tunnel that is only quiet.
TEST_F(LossyLinkTest, TunnelledDownloadCrossesABlackHole) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  constexpr size_t kDownload = 4u << 20;
  StartOrigin(link_->Server());
  SsServer ss(kCipher, kPassword, {}, ServerPlace());
  ASSERT_TRUE(ss.Ready()) << ss.Output();
  ASSERT_NO_FATAL_FAILURE(StartProxy(SIP002Key(kCipher, kPassword, ss.Port(), LossyLink::kServerIP)));

  const uint64_t before = link_->Packets();
  ChildProcess download(Curl({"-p", origin_->URL("/bytes/" + std::to_string(kDownload))}));
  // Some 3,000 segments carry it: the hole opens a third of the way in.
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (link_->Packets() - before < 1000 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(link_->Packets() - before, 1000u) << "the download did not start";
  const uint64_t lost = link_->Lost();
  link_->SetBlackHole(true);
  std::this_thread::sleep_for(8s);
  link_->SetBlackHole(false);
  EXPECT_GT(link_->Lost(), lost) << "the hole came after the download";

  ProcessOutcome outcome = download.Wait(90s);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out == TestOrigin::Pattern(kDownload)) << "got " << outcome.out.size() << " bytes";
}

// A lookup is stuck on the HTTP/2 connection when the path dies; once the
// path is back, the next lookup must not wait for that connection.
TEST_F(LossyLinkTest, DoHOverHTTP2RecoversOnceAHoleLifts) {
  CORVANE_REQUIRE_PEER(kUnboundPath);
  StartOriginByName();
  auto unbound = StartResolver();
  ASSERT_TRUE(unbound->Ready()) << unbound->Output();
  ASSERT_NO_FATAL_FAILURE(StartProxy("doh:name=dns.test&address=" + std::string(LossyLink::kServerIP) + ":" +
                                     std::to_string(unbound->HTTPSPort())));
  Fetched good = Fetch(ByName());
  ASSERT_EQ(good.status, 200) << good.outcome.err;

  const auto hole = std::chrono::steady_clock::now();
  link_->SetBlackHole(true);
  ChildProcess stuck(Curl({"-p", "-o", "/dev/null", ByName()}));
  std::this_thread::sleep_until(hole + 30s);
  link_->SetBlackHole(false);
  EXPECT_FALSE(stuck.Wait(60s).timed_out);

  Fetched next = Fetch(ByName());
  EXPECT_EQ(next.status, 200) << next.outcome.err;
  EXPECT_LT(next.seconds, 2.0);
}

// Every second request on a connection finds it closed by the origin: the
// request goes again on a fresh connection, and the client never knows.
// Whatever the method, a request without a body may.
TEST_F(LossyLinkTest, ForwardingToAnOriginThatClosesKeptAliveConnections) {
  TestOrigin::Options options;
  options.listen_ip = LossyLink::kServerIP;
  options.requests_per_connection = 1;
  StartOrigin(link_->Server(), options);
  ASSERT_NO_FATAL_FAILURE(StartProxy("override:"));

  const std::vector<std::string> methods[] = {
      {"-X", "GET"}, {"-I"}, {"-X", "OPTIONS"}, {"-X", "DELETE"}, {"-X", "POST", "--data", ""}};
  constexpr int kRequests = 3;
  for (const auto& method : methods) {
    SCOPED_TRACE(method.front() == "-I" ? "HEAD" : method[1]);
    std::vector<std::string> args = method;
    for (int i = 0; i < kRequests; ++i) {
      args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}\n", origin_->URL("/bytes/10")});
    }
    ProcessOutcome outcome = RunProcess(Curl(args), 90s);
    std::string expected;
    for (int i = 0; i < kRequests; ++i) expected += "200\n";
    EXPECT_EQ(outcome.out, expected) << outcome.err;
  }
}

}  // namespace
}  // namespace corvane::testing
