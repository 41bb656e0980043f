// Headless Chromium loading pages through the proxy, as an HTTP proxy and as
// a SOCKS5 one, whose chain reaches the origins only through
// shadowsocks-libev's ss-server on loopback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>

#include "peers/chromium.h"
#include "peers/peer.h"
#include "peers/ss_server.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/test_certificates.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// ss-server dials out from this address and the origins serve no other, so
// whatever reaches them came through the chain.
constexpr const char* kChainExit = "127.0.0.7";
// A name nothing resolves but the chain, whose last part sends every host
// to 127.0.0.1.
constexpr const char* kPageHost = "origin.corvane.test";
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "browserPassword42";

std::string AccessKey(uint16_t server_port) {
  return fmt::format("ss://{}:{}@127.0.0.1:{}|override:host=127.0.0.1", kCipher, kPassword, server_port);
}

const TestCertificates& Certificates() {
  static const TestCertificates certificates = MakeTestCertificates(fmt::format("DNS:{}", kPageHost));
  return certificates;
}

// A script the page loads, whose query holds characters browsers send
// unescaped: the origin must be asked for exactly this.
constexpr const char* kUnescapedTarget = "/echo?a[]=1&q=a|b";

// Text that appears nowhere but in the page the origin serves.
std::string NewMarker() {
  unsigned char random[12];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string marker = "marker-";
  for (unsigned char byte : random) marker += fmt::format("{:02x}", byte);
  return marker;
}

struct PageCase {
  const char* name;
  bool tls;
  // Chromium speaks SOCKS5 to the proxy instead of HTTP.
  bool socks5 = false;
};

void PrintTo(const PageCase& page, std::ostream* out) { *out << page.name; }

class BrowserThroughChain : public ::testing::TestWithParam<PageCase> {
 protected:
  BrowserThroughChain() : marker_(NewMarker()), origin_(loop_.io(), OriginOptions()) { loop_.Start(); }

  TestOrigin::Options OriginOptions() const {
    TestOrigin::Options options;
    if (GetParam().tls) options.tls = ServerTLSContext(Certificates());
    options.allowed_peer = kChainExit;
    // A script holds the parser until it has been fetched, so the page is
    // only done once the origin has been asked for it.
    options.page = fmt::format(
        "<!DOCTYPE html><title>corvane</title><script src=\"/echo?a[]=1&amp;q=a|b\"></script>"
        "<p id=\"marker\">{}</p>",
        marker_);
    return options;
  }

  std::string PageURL() const {
    return fmt::format("{}://{}:{}/page", GetParam().tls ? "https" : "http", kPageHost, origin_.Port());
  }

  // What the origin has seen so far, read on its own thread.
  struct Seen {
    size_t requests;
    std::string last_host;
    std::vector<std::string> targets;
  };
  Seen OriginSaw() {
    return OnLoop(loop_, [this] {
      return Seen{origin_.Requests(), std::string(origin_.LastHeader()[boost::beast::http::field::host]),
                  origin_.Targets()};
    });
  }

  std::string marker_;
  LoopThread loop_;
  TestOrigin origin_;
};

TEST_P(BrowserThroughChain, LoadsPageOnlyThroughChain) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  // Chromium is this test's whole point: its absence fails the test anywhere.
  ASSERT_TRUE(PeerAvailable(kChromiumPath))
      << "Chromium is not installed at " << kChromiumPath << " (scripts/setup --test installs it)";
  SsServer server(kCipher, kPassword, {"-b", kChainExit});
  ASSERT_TRUE(server.Ready()) << server.Output();
  StartedProxy proxy(AccessKey(server.Port()));
  ASSERT_TRUE(proxy.Ready());

  std::string proxy_url = GetParam().socks5 ? "socks5://127.0.0.1:" + std::to_string(proxy.Port()) : proxy.URL();
  HeadlessChromium chromium(proxy_url, ServerKeyPin(Certificates()));
  auto loaded = chromium.DumpDOM(PageURL(), 60s);
  ASSERT_FALSE(loaded.timed_out) << "Chromium did not finish within 60 s: " << ChromiumDiagnostics(loaded.err);
  ASSERT_EQ(loaded.exit_status, 0) << "Chromium could not run (exit status " << loaded.exit_status << ", signal "
                                   << loaded.signal << "): " << ChromiumDiagnostics(loaded.err);
  EXPECT_NE(loaded.out.find(marker_), std::string::npos)
      << PageURL() << " did not load through the proxy: " << ChromiumDiagnostics(loaded.err);
  Seen through_chain = OriginSaw();
  EXPECT_GE(through_chain.requests, 1u);
  // Chromium sent the name on for the chain to resolve.
  EXPECT_EQ(through_chain.last_host, fmt::format("{}:{}", kPageHost, origin_.Port()));
  EXPECT_THAT(through_chain.targets, ::testing::Contains(kUnescapedTarget));

  // The same origin asked directly: the refusal that proves the page came
  // through the chain.
  auto direct = RunProcess({"/usr/bin/curl", "-sS", "-k", "--max-time", "20", origin_.URL("/page")}, 30s);
  EXPECT_NE(direct.exit_status, 0) << direct.out;
  EXPECT_EQ(direct.out.find(marker_), std::string::npos);
  EXPECT_EQ(OriginSaw().requests, through_chain.requests);
}

INSTANTIATE_TEST_SUITE_P(Pages, BrowserThroughChain,
                         ::testing::Values(PageCase{"https", true}, PageCase{"http", false},
                                           PageCase{"https_over_socks5", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::testing
