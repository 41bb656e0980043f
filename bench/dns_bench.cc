// What a DNS query costs: 1,000 A queries each over UDP, TCP and DNS over
// HTTPS (HTTP/2, one connection kept warm) to unbound on loopback, one query
// in flight. Reports the median and 99th percentile latency and the CPU
// microseconds our loop's thread spends per query (user + system).
// Target: a DoH query on a warm connection costs at most twice the CPU of a
// UDP query.
// Usage: dns_bench [QUERIES=1000]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns/https_resolver.h"
#include "dns/resolvers.h"
#include "peers/unbound.h"
#include "support/trusted_test_ca.h"
#include "transport/direct/tcp.h"
#include "transport/direct/udp.h"

using namespace corvane;
using corvane::testing::Unbound;

namespace {

constexpr double kTargetRatio = 2.0;  // DoH CPU per query over UDP's

double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
  double medianMicroseconds = 0;
  double p99Microseconds = 0;
  double cpuMicroseconds = 0;
  std::string error;
};

Task<Figures> Queries(const dns::Resolver& resolver, size_t count) {
  const dns::Question question = *dns::NewQuestion("www.test", dns::kTypeA);
  // A first query opens what is kept (the DoH connection).
  auto first = co_await resolver.Query(Context::Background(), question);
  if (!first) co_return Figures{0, 0, 0, first.error().Message()};
  std::vector<double> latencies;
  double cpuStart = ThreadCpuSeconds();
  for (size_t i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto reply = co_await resolver.Query(Context::Background(), question);
    if (!reply) co_return Figures{0, 0, 0, reply.error().Message()};
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  double cpu = ThreadCpuSeconds() - cpuStart;
  std::sort(latencies.begin(), latencies.end());
  co_return Figures{latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
                    cpu / static_cast<double>(count) * 1e6, ""};
}

// Runs the queries on `io` until they end; what they keep (the DoH
// connection and its idle timer) stays on the loop.
Figures Measure(asio::io_context& io, const dns::Resolver& resolver, size_t count) {
  Figures figures{0, 0, 0, "did not finish"};
  asio::co_spawn(io, Queries(resolver, count), [&](std::exception_ptr, Figures result) {
    figures = std::move(result);
    io.stop();
  });
  io.restart();
  io.run();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  Unbound unbound(corvane::testing::TrustedTestCA().Issue("DNS:dns.test"));
  if (!unbound.Ready()) {
    std::fprintf(stderr, "unbound did not start\n%s", unbound.Output().c_str());
    return 1;
  }
  // Made before the resolvers, so it outlives the connections they keep.
  asio::io_context io;
  const std::string address = "127.0.0.1:" + std::to_string(unbound.Port());
  struct Case {
    const char* name;
    dns::ResolverPtr resolver;
  } cases[] = {
      {"udp", dns::NewUDPResolver(std::make_shared<transport::UDPDialer>(), address)},
      {"tcp", dns::NewTCPResolver(std::make_shared<transport::TCPDialer>(), address)},
      {"doh-h2", dns::NewHTTPSResolver(std::make_shared<transport::TCPDialer>(),
                                       "127.0.0.1:" + std::to_string(unbound.HTTPSPort()),
                                       "https://dns.test:" + std::to_string(unbound.HTTPSPort()) + "/dns-query")},
  };
  int status = 0;
  double udpCpu = 0;
  std::printf("%-7s %12s %12s %16s\n", "over", "median us", "p99 us", "our CPU us/query");
  for (const Case& c : cases) {
    Figures figures = Measure(io, *c.resolver, count);
    if (!figures.error.empty()) {
      std::printf("%-7s failed: %s\n", c.name, figures.error.c_str());
      status = 1;
      continue;
    }
    std::printf("%-7s %12.1f %12.1f %16.2f\n", c.name, figures.medianMicroseconds, figures.p99Microseconds,
                figures.cpuMicroseconds);
    if (std::string_view(c.name) == "udp") udpCpu = figures.cpuMicroseconds;
    if (std::string_view(c.name) == "doh-h2" && udpCpu > 0 && figures.cpuMicroseconds > kTargetRatio * udpCpu) {
      std::printf("  over the target of %.0f times a UDP query's CPU\n", kTargetRatio);
      status = 1;
    }
  }
  return status;
}
