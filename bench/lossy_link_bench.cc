// The program on a 100 ms path losing 0, 2 and 10 % of its packets at
// random (a link of our own between two network namespaces; root only):
// - do53 lookups: 200 A queries over UDP to unbound across the link, ten at
//   a time, each given at most 10 s; the share that succeed and the 95th
//   percentile of their time;
// - the time to the first byte of a fresh https request (a new connection,
//   TLS and one GET) through `start` with an ss chain to ss-server across the
//   link, beside the same request made directly; median and 95th percentile,
//   in round trips.
// Usage: lossy_link_bench [LOOKUPS=200] [REQUESTS=20]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dns/resolvers.h"
#include "peers/ss_server.h"
#include "peers/unbound.h"
#include "support/loopback.h"
#include "support/lossy_link.h"
#include "support/network_namespaces.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"
#include "support/trusted_test_ca.h"
#include "transport/direct/udp.h"

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kOneWayDelay = 50ms;
constexpr double kRoundTripSeconds = 0.1;
constexpr auto kLookupLimit = 10s;
constexpr size_t kLookupsAtOnce = 10;
constexpr const char* kCurlPath = "/usr/bin/curl";
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "lossy bench";

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

struct Lookups {
  size_t succeeded = 0;
  std::vector<double> seconds;  // of those that succeeded
};

Task<void> LookUpSome(const dns::Resolver& resolver, size_t count, Lookups& lookups) {
  const dns::Question question = *dns::NewQuestion("www.test", dns::kTypeA);
  for (size_t i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLookupLimit);
    auto reply = co_await resolver.Query(ctx, question);
    cancel();
    if (!reply) continue;
    ++lookups.succeeded;
    lookups.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// The lookups, from a socket in the client namespace.
Lookups LookUp(const LossyLink& link, uint16_t port, size_t count) {
  EnteredNamespace client(link.Client());
  asio::io_context io;
  auto resolver = dns::NewUDPResolver(std::make_shared<transport::UDPDialer>(),
                                      std::string(LossyLink::kServerIP) + ":" + std::to_string(port));
  Lookups lookups;
  for (size_t i = 0; i < kLookupsAtOnce; ++i) {
    asio::co_spawn(io, LookUpSome(*resolver, count / kLookupsAtOnce, lookups), asio::detached);
  }
  io.run();
  return lookups;
}

// Seconds to the first byte of `count` fresh https requests by curl in the
// client namespace, `through` a proxy when given.
std::vector<double> FirstBytes(const LossyLink& link, const std::string& url, const std::string& through,
                               size_t count) {
  std::vector<double> seconds;
  for (size_t i = 0; i < count; ++i) {
    std::vector<std::string> argv = RoutedNamespaces::In(link.Client());
    argv.insert(argv.end(), {kCurlPath, "-sk", "--max-time", "30", "-o", "/dev/null", "-w", "%{time_starttransfer}"});
    if (!through.empty()) argv.insert(argv.end(), {"-x", through});
    argv.push_back(url);
    ProcessOutcome outcome = RunProcess(argv, 40s);
    if (outcome.exit_status == 0) seconds.push_back(std::strtod(outcome.out.c_str(), nullptr));
  }
  return seconds;
}

std::string RoundTrips(const std::vector<double>& seconds, size_t asked) {
  char line[96];
  std::snprintf(line, sizeof line, "%6.1f %6.1f  (%zu/%zu ok)", Percentile(seconds, 0.5) / kRoundTripSeconds,
                Percentile(seconds, 0.95) / kRoundTripSeconds, seconds.size(), asked);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t lookups = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const size_t requests = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "lossy_link_bench makes network namespaces: run it as root\n");
    return 1;
  }
  const TestCertificates certificates = TrustedTestCA().Issue("DNS:dns.test,IP:192.0.2.2");
  std::printf("100 ms round trip; do53: %zu lookups; https: %zu fresh requests, time to first byte in round trips\n",
              lookups, requests);
  std::printf("%5s %10s %10s   %-30s %-30s\n", "loss", "do53 ok", "p95 s", "https through ss: median p95",
              "https direct: median p95");
  int status = 0;
  for (double loss : {0.0, 0.02, 0.10}) {
    LossyLink link(kOneWayDelay);
    if (!link.Failure().empty()) {
      std::fprintf(stderr, "the link: %s\n", link.Failure().c_str());
      return 1;
    }
    const PeerPlace server{LossyLink::kServerIP, link.Server()};
    Unbound unbound(certificates, std::string(LossyLink::kClientIP) + "/32", server);
    SsServer ss(kCipher, kPassword, {}, server);
    LoopThread loop;
    std::unique_ptr<TestOrigin> origin;
    {
      EnteredNamespace inside(link.Server());
      TestOrigin::Options options;
      options.tls = ServerTLSContext(certificates);
      options.listen_ip = LossyLink::kServerIP;
      origin = std::make_unique<TestOrigin>(loop.io(), options);
    }
    loop.Start();
    StartedProxy proxy(SIP002Key(kCipher, kPassword, ss.Port(), LossyLink::kServerIP), {},
                       RoutedNamespaces::In(link.Client()));
    if (!unbound.Ready() || !ss.Ready() || !proxy.Ready()) {
      std::fprintf(stderr, "a peer did not start\n%s%s", unbound.Output().c_str(), ss.Output().c_str());
      return 1;
    }
    link.SetLossPattern(LoseAtRandom(loss, 23));
    Lookups found = LookUp(link, unbound.Port(), lookups);
    const std::string url = origin->URL("/bytes/10");
    std::vector<double> through = FirstBytes(link, url, proxy.URL(), requests);
    std::vector<double> direct = FirstBytes(link, url, "", requests);
    const size_t asked = lookups / kLookupsAtOnce * kLookupsAtOnce;
    std::printf("%4.0f%% %9.1f%% %10.2f   %-30s %-30s\n", loss * 100,
                100.0 * static_cast<double>(found.succeeded) / static_cast<double>(asked),
                Percentile(found.seconds, 0.95), RoundTrips(through, requests).c_str(),
                RoundTrips(direct, requests).c_str());
    std::fflush(stdout);
    if (found.succeeded == 0 || through.empty()) status = 1;
  }
  return status;
}
