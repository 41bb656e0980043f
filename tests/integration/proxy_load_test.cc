// Load and faults against the real `corvane-helper start` with the direct
// chain: thousands of tunnels open at once, clients that vanish part-way, a
// termination signal during downloads and a parent killed under load. The
// clients and destinations are plain Asio on loopback.
//
// CORVANE_LOAD_TUNNELS sets how many tunnels the first test opens (default
// 2,000; scripts/bench runs 10,000).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "integration/forwarded_download.h"
#include "support/loopback.h"
#include "support/process_resources.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"
#include "support/tunnel_clients.h"
#include "support/tunnel_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// What CI runs; a larger count comes from CORVANE_LOAD_TUNNELS.
constexpr int kBoundedTunnels = 2000;
// Each tunnel's echo, both when it opens and once all are open.
constexpr size_t kTunnelPayload = 4 * 1024;
// Large enough that the proxy cannot hand the whole body to the kernel
// while a client with a small window does not read.
constexpr uint64_t kLargeBody = 8 << 20;

int TunnelsWanted() {
  const char* count = std::getenv("CORVANE_LOAD_TUNNELS");
  return count != nullptr ? std::atoi(count) : kBoundedTunnels;
}

// The test's failures collected on the clients' loop: how many, and the first.
struct Failures {
  int count = 0;
  std::string first;
  void Add(const std::string& what) {
    if (count++ == 0) first = what;
  }
};

// The proxy keeps up to 16 empty pipes for its next spliced transfers.
constexpr int kSparePipeDescriptors = 2 * 16;

// Where the clients go: the proxy, and the destinations behind it.
struct Ports {
  uint16_t proxy = 0;
  uint16_t echo = 0;
  uint16_t flood = 0;
  std::string origin;  // "127.0.0.1:port" of the HTTP origin
};

// Lets coroutines on one loop wait until the test opens it, on that loop.
class Gate {
 public:
  explicit Gate(asio::io_context& io) : opened_(io, asio::steady_timer::time_point::max()) {}
  Task<void> Wait() {
    while (!open_) co_await opened_.async_wait(kUseTuple);
  }
  void Open() {
    open_ = true;
    opened_.cancel();
  }

 private:
  asio::steady_timer opened_;
  bool open_ = false;
};

// Counts arrivals on a loop; the test's thread waits for the last one.
class Countdown {
 public:
  explicit Countdown(size_t count) : left_(count) {}
  void Arrive() {
    if (--left_ == 0) all_.set_value();
  }
  bool WaitFor(std::chrono::seconds limit) { return arrived_.wait_for(limit) == std::future_status::ready; }

 private:
  size_t left_;
  std::promise<void> all_;
  std::future<void> arrived_ = all_.get_future();
};

void Leave(tcp::socket& socket, bool reset) {
  boost::system::error_code ignored;
  if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

std::string BytesPath(uint64_t size, bool chunked) {
  return "/bytes/" + std::to_string(size) + (chunked ? "?chunked=1" : "");
}

// A whole download of Pattern(size) through the proxy; a failure otherwise.
Task<Failures> DownloadWhole(Ports ports, uint64_t size, bool chunked) {
  ForwardedDownload download(co_await asio::this_coro::executor);
  std::string path = BytesPath(size, chunked);
  co_await download.Request(ports.proxy, ports.origin, path, false);
  co_await download.Read();
  Failures failures;
  auto whole = WholeOrVisiblyCut(download.Seen(), size);
  if (!whole || !download.Seen().complete) failures.Add(whole ? "cut: " + download.Seen().failure : whole.message());
  co_return failures;
}

// One tunnel that echoes `size` bytes of its own, then closes.
Task<Failures> EchoThrough(Ports ports, size_t index, size_t size) {
  Failures failures;
  try {
    tcp::socket tunnel = co_await Open(ports.echo, ports.proxy);
    std::string payload = TunnelPayload(index, size);
    co_await EchoOnce(tunnel, payload);
  } catch (const std::exception& failure) {
    failures.Add(failure.what());
  }
  co_return failures;
}

// The proxy serves a tunnel and a forwarded download, both intact.
Task<Failures> Serves(Ports ports) {
  std::vector<Task<Failures>> checks;
  checks.push_back(EchoThrough(ports, 0, 64 * 1024));
  checks.push_back(DownloadWhole(ports, 1 << 20, false));
  Failures all;
  std::vector<Failures> results = co_await Gather(std::move(checks));
  for (const Failures& failures : results) {
    if (failures.count > 0) all.Add(failures.first);
  }
  co_return all;
}

class ProxyLoad : public ::testing::Test {
 protected:
  ProxyLoad() {
    origins_.Start();
    clients_.Start();
  }

  Ports PortsOf(const StartedProxy& proxy) const {
    return Ports{proxy.Port(), echo_.Port(), flood_.Port(), origin_.Address()};
  }

  // Runs `task` on the clients' loop and waits up to `limit` for its value;
  // fails the test when it has not finished by then.
  template <typename T>
  std::optional<T> OnClients(Task<T> task, std::chrono::seconds limit) {
    auto value = asio::co_spawn(clients_.io(), std::move(task), asio::use_future);
    if (value.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the clients did not finish within " << limit.count() << " s";
      return std::nullopt;
    }
    return value.get();
  }

  // The proxy's open descriptors once they are back within `baseline`, or
  // as they are after 20 s. The origin closes its idle keep-alive connections
  // each time, so the proxy's pool lets go of them too; /proc tells of
  // descriptors only when asked.
  OpenDescriptors SettledDescriptors(pid_t pid, const OpenDescriptors& baseline) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      OnLoop(origins_, [this] { origin_.CloseIdleConnections(); });
      OpenDescriptors now = CountOpenDescriptors(pid);
      bool settled = now.sockets <= baseline.sockets && now.others <= baseline.others &&
                     now.pipes <= baseline.pipes + kSparePipeDescriptors;
      if (settled || std::chrono::steady_clock::now() > deadline) return now;
      std::this_thread::sleep_for(50ms);
    }
  }

  LoopThread origins_;
  LoopThread clients_;
  TestOrigin origin_{origins_.io()};
  TunnelOrigin echo_{origins_.io(), TunnelOrigin::Mode::kEcho};
  TunnelOrigin flood_{origins_.io(), TunnelOrigin::Mode::kFlood};
};

// ---- Many tunnels open at the same time ----

struct ManyTunnels {
  int opened = 0;
  Failures open_failures;
  long rss_before = 0;
  long rss_open = 0;
  Failures finish_failures;
};

// Once all are open, every tunnel echoes a payload of its own again, then ends
// its sending side and expects the destination's "bye" and end of stream.
Task<void> EchoAgainAndFinish(tcp::socket& tunnel, size_t index, Failures& failures) {
  try {
    std::string payload = TunnelPayload(index, kTunnelPayload);
    co_await EchoOnce(tunnel, payload);
    tunnel.shutdown(tcp::socket::shutdown_send);
    std::string rest;
    auto [ec, n] = co_await asio::async_read(tunnel, asio::dynamic_buffer(rest), kUseTuple);
    if (ec != asio::error::eof || rest != "bye") failures.Add("tunnel ended with \"" + rest + "\": " + ec.message());
  } catch (const std::exception& failure) {
    failures.Add(failure.what());
  }
}

Task<ManyTunnels> OpenAllThenEchoAgain(Ports ports, pid_t proxy, int count) {
  ManyTunnels run;
  run.rss_before = ResidentKiB(proxy);
  EchoTunnels tunnels = co_await OpenEchoTunnels(ports.echo, ports.proxy, count, kTunnelPayload);
  run.rss_open = ResidentKiB(proxy);
  run.opened = static_cast<int>(tunnels.open.size());
  run.open_failures = Failures{tunnels.errors, tunnels.first_error};
  std::vector<Task<void>> finishing;
  for (size_t i = 0; i < tunnels.open.size(); ++i) {
    finishing.push_back(EchoAgainAndFinish(tunnels.open[i], static_cast<size_t>(count) + i, run.finish_failures));
  }
  co_await AllOf(std::move(finishing));
  co_return run;
}

TEST_F(ProxyLoad, ThousandsOfTunnelsOpenAtOnceEchoEveryByte) {
  int wanted = TunnelsWanted();
  int tunnels = RaiseOpenFilesLimit(wanted);
  ASSERT_GE(tunnels, std::min(wanted, kBoundedTunnels)) << "the open-files limit allows too few tunnels";
  StartedProxy proxy("override:");
  ASSERT_TRUE(proxy.Ready());

  auto started = std::chrono::steady_clock::now();
  auto limit = 60s + std::chrono::seconds(tunnels / 50);
  auto run = OnClients(OpenAllThenEchoAgain(PortsOf(proxy), proxy.Process().Pid(), tunnels), limit);
  ASSERT_TRUE(run);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(run->open_failures.count, 0) << run->open_failures.first;
  EXPECT_EQ(run->opened, tunnels);
  EXPECT_EQ(run->finish_failures.count, 0) << run->finish_failures.first;
  std::printf("%d tunnels open at once in %.1f s; proxy RSS %ld -> %ld KiB, %.1f KiB per tunnel\n", run->opened,
              seconds, run->rss_before, run->rss_open,
              static_cast<double>(run->rss_open - run->rss_before) / std::max(run->opened, 1));

  proxy.Process().Signal(SIGTERM);
  ProcessOutcome stopped = proxy.Process().Wait(20s);
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_EQ(stopped.err, "");
}

// ---- Clients that vanish while others run ----

enum class Leaves {
  kInRequestHead,   // half a forwarded request's head
  kInConnectHead,   // half a CONNECT head
  kWhileSending,    // a tunnel with its echo still coming back
  kWhileReceiving,  // a tunnel whose destination floods it
  kInBody,          // a forwarded body with a length, part-read
  kInChunkedBody,   // a chunked forwarded body, part-read
};

struct VanishingClient {
  const char* name;
  Leaves when;
  bool reset;  // leaves with a reset (SO_LINGER 0) instead of an orderly close
};

constexpr VanishingClient kVanishing[] = {
    {"request head cut, closed", Leaves::kInRequestHead, false},
    {"request head cut, reset", Leaves::kInRequestHead, true},
    {"CONNECT head cut, closed", Leaves::kInConnectHead, false},
    {"tunnel echoing, closed", Leaves::kWhileSending, false},
    {"tunnel echoing, reset", Leaves::kWhileSending, true},
    {"tunnel flooded, closed", Leaves::kWhileReceiving, false},
    {"tunnel flooded, reset", Leaves::kWhileReceiving, true},
    {"body with a length, closed", Leaves::kInBody, false},
    {"body with a length, reset", Leaves::kInBody, true},
    {"chunked body, closed", Leaves::kInChunkedBody, false},
    {"chunked body, reset", Leaves::kInChunkedBody, true},
};
constexpr int kEachVanishing = 10;
constexpr int kSteadyTunnels = 40;
constexpr int kSteadyDownloads = 20;

Task<bool> LeaveInHead(Ports ports, VanishingClient client) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(LoopbackEndpoint(ports.proxy), kUseTuple);
  if (ec) co_return false;
  std::string half = client.when == Leaves::kInRequestHead
                         ? fmt::format("GET http://{}/bytes/10 HTTP/1.1\r\nHost: 127.0", ports.origin)
                         : fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHo", ports.echo);
  auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(half), kUseTuple);
  Leave(socket, client.reset);
  co_return !write_ec;
}

Task<bool> LeaveInTunnel(Ports ports, VanishingClient client) {
  bool flooded = client.when == Leaves::kWhileReceiving;
  tcp::socket tunnel = co_await Open(flooded ? ports.flood : ports.echo, ports.proxy);
  if (!flooded) {
    std::string payload = TunnelPayload(0, 64 * 1024);
    co_await asio::async_write(tunnel, asio::buffer(payload), asio::use_awaitable);
  }
  // The first 16 KiB back; the rest is still on its way when the client leaves.
  std::string first(16 * 1024, '\0');
  co_await asio::async_read(tunnel, asio::buffer(first), asio::use_awaitable);
  Leave(tunnel, client.reset);
  co_return true;
}

Task<bool> LeaveInBody(Ports ports, VanishingClient client) {
  ForwardedDownload download(co_await asio::this_coro::executor);
  std::string path = BytesPath(kLargeBody, client.when == Leaves::kInChunkedBody);
  co_await download.Request(ports.proxy, ports.origin, path, true);
  co_await download.Read(64 * 1024);
  download.Vanish(client.reset);
  const DownloadSeen& seen = download.Seen();
  co_return seen.status == 200 && !seen.complete && seen.body >= 64 * 1024 && seen.pattern == seen.body;
}

// Plays `client` once; a failure if it did not get as far as it should
// before leaving.
Task<Failures> Vanish(Ports ports, VanishingClient client) {
  Failures failures;
  try {
    bool as_meant = false;
    switch (client.when) {
      case Leaves::kInRequestHead:
      case Leaves::kInConnectHead:
        as_meant = co_await LeaveInHead(ports, client);
        break;
      case Leaves::kWhileSending:
      case Leaves::kWhileReceiving:
        as_meant = co_await LeaveInTunnel(ports, client);
        break;
      case Leaves::kInBody:
      case Leaves::kInChunkedBody:
        as_meant = co_await LeaveInBody(ports, client);
        break;
    }
    if (!as_meant) failures.Add("left before getting as far as meant");
  } catch (const std::exception& failure) {
    failures.Add(failure.what());
  }
  co_return failures;
}

struct VanishingRound {
  Failures steady;
  std::vector<Failures> vanishing;  // per row of kVanishing
};

// The vanishing clients and the steady ones, all at the same time.
Task<VanishingRound> VanishAmongSteadyClients(Ports ports) {
  std::vector<Task<Failures>> clients;
  for (int i = 0; i < kSteadyTunnels; ++i) clients.push_back(EchoThrough(ports, static_cast<size_t>(i), 256 * 1024));
  for (int i = 0; i < kSteadyDownloads; ++i) clients.push_back(DownloadWhole(ports, 1 << 20, i % 2 == 1));
  for (const VanishingClient& client : kVanishing) {
    for (int i = 0; i < kEachVanishing; ++i) clients.push_back(Vanish(ports, client));
  }
  std::vector<Failures> ended = co_await Gather(std::move(clients));

  VanishingRound round;
  round.vanishing.resize(std::size(kVanishing));
  for (size_t i = 0; i < ended.size(); ++i) {
    if (ended[i].count == 0) continue;
    size_t steady = kSteadyTunnels + kSteadyDownloads;
    Failures& into = i < steady ? round.steady : round.vanishing[(i - steady) / kEachVanishing];
    into.Add(ended[i].first);
  }
  co_return round;
}

TEST_F(ProxyLoad, VanishingClientsLeaveNoTraceAndOthersComplete) {
  StartedProxy proxy("override:");
  ASSERT_TRUE(proxy.Ready());
  Ports ports = PortsOf(proxy);
  const pid_t pid = proxy.Process().Pid();
  const OpenDescriptors baseline = CountOpenDescriptors(pid);

  auto round = OnClients(VanishAmongSteadyClients(ports), 120s);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->steady.count, 0) << round->steady.first;
  for (size_t i = 0; i < std::size(kVanishing); ++i) {
    EXPECT_EQ(round->vanishing[i].count, 0) << kVanishing[i].name << ": " << round->vanishing[i].first;
  }
  auto served = OnClients(Serves(ports), 60s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->count, 0) << served->first;

  OpenDescriptors now = SettledDescriptors(pid, baseline);
  std::printf("proxy descriptors: sockets %d -> %d, pipes %d -> %d, others %d -> %d\n", baseline.sockets, now.sockets,
              baseline.pipes, now.pipes, baseline.others, now.others);
  EXPECT_LE(now.sockets, baseline.sockets);
  EXPECT_LE(now.others, baseline.others);
  EXPECT_LE(now.pipes, baseline.pipes + kSparePipeDescriptors);

  proxy.Process().Signal(SIGTERM);
  ProcessOutcome stopped = proxy.Process().Wait(20s);
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_EQ(stopped.err, "");
}

// ---- A termination signal while forwarded downloads run ----

struct DownloadKind {
  const char* name;
  bool chunked;
  bool stalls;  // reads nothing more until the proxy has exited
};

constexpr DownloadKind kDownloadKinds[] = {
    {"length, reading on", false, false},
    {"chunked, reading on", true, false},
    {"length, stalled until exit", false, true},
    {"chunked, stalled until exit", true, true},
};
constexpr int kEachDownloadKind = 25;

struct ShutdownRun {
  ShutdownRun(asio::io_context& io, size_t downloads) : signalled(io), exited(io), started(downloads) {}
  Gate signalled;  // the proxy has been sent SIGTERM
  Gate exited;     // the proxy has exited
  Countdown started;
};

Task<DownloadSeen> DownloadAcrossShutdown(Ports ports, DownloadKind kind, std::shared_ptr<ShutdownRun> run) {
  ForwardedDownload download(co_await asio::this_coro::executor);
  std::string path = BytesPath(kLargeBody, kind.chunked);
  co_await download.Request(ports.proxy, ports.origin, path, kind.stalls);
  co_await download.Read(1);
  run->started.Arrive();
  co_await run->signalled.Wait();
  if (kind.stalls) co_await run->exited.Wait();
  co_await download.Read();
  co_return download.Seen();
}

TEST_F(ProxyLoad, TerminationDuringDownloadsCutsVisiblyAndExits) {
  StartedProxy proxy("override:");
  ASSERT_TRUE(proxy.Ready());
  auto run = std::make_shared<ShutdownRun>(clients_.io(), std::size(kDownloadKinds) * kEachDownloadKind);
  std::vector<Task<DownloadSeen>> downloads;
  for (const DownloadKind& kind : kDownloadKinds) {
    for (int i = 0; i < kEachDownloadKind; ++i) downloads.push_back(DownloadAcrossShutdown(PortsOf(proxy), kind, run));
  }
  auto seen = asio::co_spawn(clients_.io(), Gather(std::move(downloads)), asio::use_future);
  ASSERT_TRUE(run->started.WaitFor(60s)) << "not every download began";

  proxy.Process().Signal(SIGTERM);
  asio::post(clients_.io(), [run] { run->signalled.Open(); });
  // Requests in progress are given 5 s after the signal.
  ProcessOutcome stopped = proxy.Process().Wait(30s);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_EQ(stopped.err, "");
  asio::post(clients_.io(), [run] { run->exited.Open(); });

  ASSERT_EQ(seen.wait_for(60s), std::future_status::ready) << "downloads still running after the proxy exited";
  std::vector<DownloadSeen> results = seen.get();
  for (size_t k = 0; k < std::size(kDownloadKinds); ++k) {
    int whole = 0;
    for (int i = 0; i < kEachDownloadKind; ++i) {
      const DownloadSeen& result = results[k * kEachDownloadKind + static_cast<size_t>(i)];
      EXPECT_TRUE(WholeOrVisiblyCut(result, kLargeBody)) << kDownloadKinds[k].name << " #" << i;
      whole += result.complete ? 1 : 0;
    }
    std::printf("%s: %d whole, %d cut\n", kDownloadKinds[k].name, whole, kEachDownloadKind - whole);
  }
}

// ---- The parent killed under load ----

constexpr int kLoadedTunnels = 200;

struct TunnelRun {
  int rounds = 0;
  bool corrupted = false;
};

// Echoes payloads of its own on one tunnel until the connection ends; the
// first round trip counts as flowing.
Task<TunnelRun> EchoUntilEnded(Ports ports, size_t index, std::shared_ptr<Countdown> flowing) {
  TunnelRun run;
  tcp::socket tunnel(co_await asio::this_coro::executor);
  try {
    tunnel = co_await Open(ports.echo, ports.proxy);
  } catch (const std::exception&) {
    flowing->Arrive();
    co_return run;
  }
  for (;; ++run.rounds) {
    if (run.rounds == 1) flowing->Arrive();
    std::string payload = TunnelPayload(index * 1000000 + static_cast<size_t>(run.rounds), 16 * 1024);
    auto [write_ec, written] = co_await asio::async_write(tunnel, asio::buffer(payload), kUseTuple);
    std::string back(payload.size(), '\0');
    auto [read_ec, read] = co_await asio::async_read(tunnel, asio::buffer(back), kUseTuple);
    run.corrupted = run.corrupted || back.compare(0, read, payload, 0, read) != 0;
    if (write_ec || read_ec) break;
  }
  if (run.rounds == 0) flowing->Arrive();
  co_return run;
}

TEST_F(ProxyLoad, ExitsWhenTheParentIsKilledUnderLoad) {
  ChildProcess parent({"/bin/sleep", "1000"});
  StartedProxy proxy("override:", {"-parent-pid", std::to_string(parent.Pid())});
  ASSERT_TRUE(proxy.Ready());
  auto flowing = std::make_shared<Countdown>(kLoadedTunnels);
  std::vector<Task<TunnelRun>> tunnels;
  for (int i = 0; i < kLoadedTunnels; ++i) {
    tunnels.push_back(EchoUntilEnded(PortsOf(proxy), static_cast<size_t>(i), flowing));
  }
  auto runs = asio::co_spawn(clients_.io(), Gather(std::move(tunnels)), asio::use_future);
  ASSERT_TRUE(flowing->WaitFor(60s)) << "not every tunnel began to flow";

  ExpectExitWhenParentKilled(parent, proxy);

  ASSERT_EQ(runs.wait_for(30s), std::future_status::ready) << "tunnels still open after the proxy exited";
  for (const TunnelRun& run : runs.get()) {
    EXPECT_GE(run.rounds, 1);
    EXPECT_FALSE(run.corrupted);
  }
}

}  // namespace
}  // namespace corvane::testing
