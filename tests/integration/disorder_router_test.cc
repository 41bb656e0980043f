// The proxy with a disorder:0 chain in a client network namespace and an
// origin in a server namespace one router away. The first write of each
// connection to the origin leaves with hop limit 1 and expires at the router;
// the server still receives every byte, once TCP sends that write again, and
// a capture on the server's link shows later segments arriving before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/peer.h"
#include "peers/tcpdump.h"
#include "support/loopback.h"
#include "support/network_namespaces.h"
#include "support/started_proxy.h"
#include "support/temp_file.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCurlPath = "/usr/bin/curl";
constexpr size_t kDownload = 4u << 20;
constexpr size_t kUpload = 1u << 20;

// Data segments of one connection in arrival order, as offsets of their
// first byte from the connection's first data byte.
std::vector<uint32_t> DataArrivals(const std::vector<CapturedSegment>& segments, uint16_t port, uint32_t isn) {
  std::vector<uint32_t> offsets;
  for (const CapturedSegment& segment : segments) {
    if (segment.sourcePort == port && segment.length > 0) offsets.push_back(segment.seq - isn - 1);
  }
  return offsets;
}

// The first offsets, for a failure message.
std::string Join(const std::vector<uint32_t>& offsets) {
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(offsets.size(), 20); ++i) out += std::to_string(offsets[i]) + " ";
  return out + (offsets.size() > 20 ? "..." : "");
}

class DisorderThroughARouter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (RunningUnderCI()) FAIL() << "network namespaces need root, and CI runs as root";
      GTEST_SKIP() << "network namespaces need root; run as root to test disorder through a router";
    }
    CORVANE_REQUIRE_PEER(kIpPath);
    CORVANE_REQUIRE_PEER(kTcpdumpPath);
    CORVANE_REQUIRE_PEER(kCurlPath);
    net_ = std::make_unique<RoutedNamespaces>();
    ASSERT_EQ(net_->Failure(), "");
    {
      // Its listener belongs to the server namespace; the loop thread serves it.
      EnteredNamespace server(net_->Server());
      TestOrigin::Options options;
      options.listen_ip = RoutedNamespaces::kServerIP;
      origin_ = std::make_unique<TestOrigin>(loop_.io(), options);
    }
    loop_.Start();
  }

  // The proxy with this chain, in the client namespace.
  void StartProxy(const std::string& chain) {
    proxy_ = std::make_unique<StartedProxy>(chain, std::vector<std::string>{}, RoutedNamespaces::In(net_->Client()));
    ASSERT_TRUE(proxy_->Ready());
  }

  // curl through the proxy, inside the client namespace.
  ProcessOutcome Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = RoutedNamespaces::In(net_->Client());
    argv.insert(argv.end(), {kCurlPath, "-sS", "--max-time", "60", "-x", proxy_->URL()});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, 90s);
  }

  // Destroyed in reverse: the processes and the origin go before the
  // namespaces they live in.
  std::unique_ptr<RoutedNamespaces> net_;
  LoopThread loop_;
  std::unique_ptr<TestOrigin> origin_;
  std::unique_ptr<StartedProxy> proxy_;
};

TEST_F(DisorderThroughARouter, DownloadsArriveWhole) {
  ASSERT_NO_FATAL_FAILURE(StartProxy("disorder:0"));
  const std::string url = origin_->URL("/bytes/" + std::to_string(kDownload));
  auto tunnelled = Curl({"-p", url});
  EXPECT_EQ(tunnelled.exit_status, 0) << tunnelled.err;
  EXPECT_TRUE(tunnelled.out == TestOrigin::Pattern(kDownload)) << "CONNECT download differs";
  auto forwarded = Curl({url});
  EXPECT_EQ(forwarded.exit_status, 0) << forwarded.err;
  EXPECT_TRUE(forwarded.out == TestOrigin::Pattern(kDownload)) << "forwarded download differs";
}

// The upload's first write can reach the server only as a retransmission,
// sent after the body that followed it: the order on the wire is physics, not
// timing, as long as that write leaves room in the first window for more.
// How much the proxy reads from curl at first depends on timing (a busy
// machine lets head and body pile up, and a first write of 16 KB fills the
// whole initial window, so nothing can overtake it), so a split part keeps
// the first write to 200 bytes.
TEST_F(DisorderThroughARouter, UploadArrivesWholeWithItsFirstSegmentOvertaken) {
  ASSERT_NO_FATAL_FAILURE(StartProxy("disorder:0|split:200"));
  const std::string filter = "tcp and src host " + std::string(RoutedNamespaces::kClientIP) + " and dst port " +
                             std::to_string(origin_->Port());
  TcpdumpCapture capture(RoutedNamespaces::In(net_->Server()), RoutedNamespaces::kServerInterface, filter);
  ASSERT_TRUE(capture.Ready()) << capture.Printed();

  std::string body = TestOrigin::Pattern(kUpload);
  body[54321] = 'X';  // not a repeat of the pattern alone
  TempFile upload(body);
  // No "Expect: 100-continue": the body follows the head at once.
  auto echoed = Curl({"-p", "-H", "Expect:", "--data-binary", "@" + upload.Path(), origin_->URL("/echo")});
  EXPECT_EQ(echoed.exit_status, 0) << echoed.err;
  EXPECT_TRUE(echoed.out.size() >= body.size() && echoed.out.ends_with(body)) << "upload differs";

  // The proxy ends the connection once curl has gone: its FIN follows every
  // data segment.
  std::optional<uint16_t> port;
  uint32_t isn = 0;
  bool ended = capture.ReadUntil(
      [&](const CapturedSegment& segment) {
        if (!port && segment.flags == "S") {
          port = segment.sourcePort;
          isn = segment.seq;
        }
        return port && segment.sourcePort == *port && segment.flags.find('F') != std::string::npos;
      },
      30s);
  ASSERT_TRUE(ended) << capture.Printed();
  std::vector<uint32_t> arrivals = DataArrivals(capture.Segments(), *port, isn);
  auto first = std::find(arrivals.begin(), arrivals.end(), 0u);
  ASSERT_NE(first, arrivals.end()) << "the first data byte never arrived; offsets in arrival order: " << Join(arrivals);
  EXPECT_GT(first - arrivals.begin(), 0) << "the first segment was not overtaken; offsets in arrival order: "
                                         << Join(arrivals);
}

}  // namespace
}  // namespace corvane::testing
