// Shadowsocks tunnels through `corvane-helper start` and shadowsocks-libev's
// ss-server on loopback: throughput of an upload and a download, the CPU
// seconds per GiB the proxy spends (ss-server's own cost for the same
// transfer printed beside it), and the proxy's resident memory per idle
// tunnel. Targets: at most 0.5 CPU s/GiB each way, at most 20 KiB per idle
// tunnel.
// Usage: ss_bench PATH_TO_corvane-helper [PATH_TO_ss-server] [MiB=1024] [TUNNELS=500]
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench_support.h"
#include "core/base64.h"

using namespace bench;

namespace {

// For each of two ciphers, starts an ss-server and a proxy that points at it, then sends an
// upload, a download and a batch of tunnels through the pair. The destinations run on their own
// io_context and thread, while the measuring coroutine runs on the main thread's loop, one cipher
// at a time. CPU readings taken around each transfer become costs per GiB, which are printed
// against the targets. A missed target or an exception makes the exit status 1.
constexpr double kCpuTarget = 0.5;  // CPU s/GiB
constexpr double kIdleTunnelTarget = 20;  // KiB

struct Cost {
  double mib_per_s = 0;
  double proxy_cpu = 0;
  double server_cpu = 0;
};

// Runs the transfer once between two CPU readings of each process, so whatever else they do
// meanwhile is counted too. The transfer returns its rate in MiB/s. If the proxy's reading grows
// by 0.9 s over 2 GiB, its cost is 0.45 s/GiB, within the target.
template <typename Transfer>
asio::awaitable<Cost> Measure(pid_t proxy, pid_t server, double gib, Transfer transfer) {
  double proxy_before = CpuSeconds(proxy), server_before = CpuSeconds(server);
  Cost cost;
  cost.mib_per_s = co_await transfer();
  cost.proxy_cpu = (CpuSeconds(proxy) - proxy_before) / gib;
  cost.server_cpu = (CpuSeconds(server) - server_before) / gib;
  co_return cost;
}

// Prints one measurement; false if it misses the target.
bool Print(const std::string& cipher, const char* direction, const Cost& cost) {
  bool met = cost.proxy_cpu <= kCpuTarget;
  std::printf("%-24s %-8s %8.1f MiB/s  proxy %.3f CPU s/GiB (target <= %.1f: %s)  ss-server %.3f CPU s/GiB\n",
              cipher.c_str(), direction, cost.mib_per_s, cost.proxy_cpu, kCpuTarget, met ? "met" : "MISSED",
              cost.server_cpu);
  return met;
}

// Spreads the growth in resident memory over the tunnels: 9000 KiB more for 500 tunnels is 18 KiB
// each, which meets the target. A single tunnel error misses it whatever the memory figure.
bool Print(const std::string& cipher, int tunnels, const Concurrent& many) {
  double per_tunnel = static_cast<double>(many.rss_idle - many.rss_before) / tunnels;
  bool met = many.errors == 0 && per_tunnel <= kIdleTunnelTarget;
  std::printf("%-24s %d idle tunnels, %d errors: proxy %.1f KiB per tunnel (target <= %.0f: %s)\n", cipher.c_str(),
              tunnels, many.errors, per_tunnel, kIdleTunnelTarget, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ss_bench PATH_TO_corvane-helper [PATH_TO_ss-server] [MiB] [TUNNELS]\n";
    return 2;
  }
  std::string helper = argv[1];
  std::string ss_server = argc > 2 ? argv[2] : "/usr/bin/ss-server";
  size_t mib = argc > 3 ? std::stoul(argv[3]) : 1024;
  int tunnels = argc > 4 ? std::stoi(argv[4]) : 500;
  // The returned count replaces the requested one for the rest of the run. This has to precede
  // Spawn, as a child process starts with the limits its parent has at that moment.
  tunnels = RaiseOpenFilesLimit(tunnels);  // the proxy and ss-server inherit it
  size_t bytes = mib * 1024 * 1024;
  double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);

  asio::io_context io;
  asio::io_context servers;
  tcp::acceptor sink(servers, LoopbackEndpoint(0));
  tcp::acceptor source(servers, LoopbackEndpoint(0));
  tcp::acceptor echo(servers, LoopbackEndpoint(0));
  // The acceptor is already listening; this second call raises its backlog for the many
  // connections ManyTunnels makes.
  echo.listen(4096);
  asio::co_spawn(servers, AcceptLoop(sink, Sink(bytes)), asio::detached);
  asio::co_spawn(servers, AcceptLoop(source, Source(bytes)), asio::detached);
  asio::co_spawn(servers, AcceptLoop(echo, Echo), asio::detached);
  // Keeps servers.run() from returning for lack of work until servers.stop() is called.
  auto servers_work = asio::make_work_guard(servers);
  std::thread servers_thread([&] { servers.run(); });

  int status = 0;
  const std::string password = "benchmark password";
  for (std::string cipher : {"chacha20-ietf-poly1305", "aes-256-gcm"}) {
    uint16_t server_port = FreePort(io), proxy_port = FreePort(io);
    pid_t server = Spawn({ss_server, "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", password, "-m", cipher});
    // The key must carry the same cipher and password that ss-server was started with, or the two
    // ends could not decrypt each other's data.
    std::string key = "ss://" + corvane::base64::EncodeRawURL(cipher + ":" + password) + "@127.0.0.1:" +
                      std::to_string(server_port);
    pid_t proxy = Spawn({helper, "start", "-access-key", key, "-listen", "127.0.0.1:" + std::to_string(proxy_port)});
    // The coroutine and its handler capture this iteration's variables by reference, which holds
    // because io.run() below finishes before they go out of scope.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!co_await Listening(server_port) || !co_await Listening(proxy_port)) {
            throw std::runtime_error("peers did not start");
          }
          // Named, not temporaries inside co_await: g++ 12 destroys those twice.
          auto upload = [&]() -> asio::awaitable<double> {
            co_return co_await Upload(sink.local_endpoint().port(), proxy_port, bytes);
          };
          auto download = [&]() -> asio::awaitable<double> {
            auto [rate, received] = co_await Download(source.local_endpoint().port(), proxy_port);
            // A short download would be divided by the full size and make the CPU cost look too
            // low.
            if (received != bytes) throw std::runtime_error("download lost bytes");
            co_return rate;
          };
          Cost up = co_await Measure(proxy, server, gib, upload);
          Cost down = co_await Measure(proxy, server, gib, download);
          Concurrent many = co_await ManyTunnels(echo.local_endpoint().port(), proxy_port, proxy, tunnels);
          bool met = Print(cipher, "upload", up);
          // Print stands to the left of && so that its line appears even after an earlier miss.
          met = Print(cipher, "download", down) && met;
          met = Print(cipher, tunnels, many) && met;
          if (!met) status = 1;
        },
        [&](std::exception_ptr e) {
          // A null pointer means the coroutine ended normally. An exception ends only this
          // cipher's measurements; the loop still stops both processes and goes on.
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& failure) {
              std::cerr << "bench failed for " << cipher << ": " << failure.what() << "\n";
            }
            status = 1;
          }
        });
    // A run() that ran out of work leaves the context stopped, so without this the second cipher's
    // run() would return at once.
    io.restart();
    io.run();
    Stop(proxy);
    Stop(server);
  }
  // Must come before the join: the work guard would otherwise keep the thread in run() forever.
  servers.stop();
  servers_thread.join();
  return status;
}
