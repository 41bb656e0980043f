// Measures CONNECT tunnels through a running `corvane-helper start`:
//   - one tunnel's throughput beside a direct loopback connection (the
//     destinations run on a thread of their own, as a separate server would,
//     so both measurements pay the same cross-thread wake-ups),
//   - the proxy's CPU seconds per GiB downloaded through a CONNECT tunnel and
//     as a forwarded (absolute-URL) request, the path of plain http:// pages,
//   - many concurrent tunnels that each carry data, counting failures,
//   - the proxy's resident memory per idle tunnel.
// Usage: tunnel_bench PATH_TO_corvane-helper [MiB=1024] [TUNNELS=10000]
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench_support.h"

using namespace bench;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tunnel_bench PATH_TO_corvane-helper [MiB] [TUNNELS]\n";
    return 2;
  }
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  int tunnels = argc > 3 ? std::stoi(argv[3]) : 10000;
  tunnels = RaiseOpenFilesLimit(tunnels);

  asio::io_context io;
  asio::io_context servers;
  tcp::acceptor sink(servers, LoopbackEndpoint(0));
  tcp::acceptor echo(servers, LoopbackEndpoint(0));
  tcp::acceptor source(servers, LoopbackEndpoint(0));
  tcp::acceptor http_source(servers, LoopbackEndpoint(0));
  sink.listen(4096);
  echo.listen(4096);
  size_t bytes = mib * 1024 * 1024;
  double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  asio::co_spawn(servers, AcceptLoop(sink, Sink(bytes)), asio::detached);
  asio::co_spawn(servers, AcceptLoop(echo, Echo), asio::detached);
  asio::co_spawn(servers, AcceptLoop(source, Source(bytes)), asio::detached);
  asio::co_spawn(servers, AcceptLoop(http_source, HttpSource(bytes)), asio::detached);
  auto servers_work = asio::make_work_guard(servers);
  std::thread servers_thread([&] { servers.run(); });

  uint16_t proxy_port = FreePort(io);
  pid_t proxy = Spawn({argv[1], "start", "-access-key", "override:", "-listen",
                       "127.0.0.1:" + std::to_string(proxy_port)});
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!co_await Listening(proxy_port)) throw std::runtime_error("proxy did not start");
        double direct = co_await Upload(sink.local_endpoint().port(), 0, bytes);
        double tunnel = co_await Upload(sink.local_endpoint().port(), proxy_port, bytes);
        std::printf("direct loopback:   %8.1f MiB/s\n", direct);
        std::printf("one tunnel:        %8.1f MiB/s (%.0f%% of direct; target >= 50%%)\n", tunnel,
                    100.0 * tunnel / direct);

        double cpu_before = CpuSeconds(proxy);
        auto [connect_rate, connect_bytes] = co_await Download(source.local_endpoint().port(), proxy_port);
        double connect_cpu = (CpuSeconds(proxy) - cpu_before) / gib;
        cpu_before = CpuSeconds(proxy);
        auto [forward_rate, forward_bytes] = co_await ForwardedDownload(http_source.local_endpoint().port(), proxy_port);
        double forward_cpu = (CpuSeconds(proxy) - cpu_before) / gib;
        bool downloads_whole = connect_bytes == bytes && forward_bytes > bytes;
        std::printf("CONNECT download:  %8.1f MiB/s, proxy %.3f CPU s/GiB\n", connect_rate, connect_cpu);
        std::printf("forwarded download:%8.1f MiB/s, proxy %.3f CPU s/GiB (%.2fx CONNECT; target <= 1.5x)%s\n",
                    forward_rate, forward_cpu, forward_cpu / connect_cpu, downloads_whole ? "" : " INCOMPLETE");

        Concurrent many = co_await ManyTunnels(echo.local_endpoint().port(), proxy_port, proxy, tunnels);
        std::printf("%d concurrent tunnels: %d errors%s%s\n", tunnels, many.errors, many.errors ? "; first: " : "",
                    many.first_error.c_str());
        double per_tunnel = static_cast<double>(many.rss_idle - many.rss_before) / tunnels;
        std::printf("proxy memory per idle tunnel: %.1f KiB (RSS %ld -> %ld KiB; target <= 20 KiB)\n", per_tunnel,
                    many.rss_before, many.rss_idle);
        status = (tunnel >= direct / 2 && downloads_whole && forward_cpu <= 1.5 * connect_cpu && many.errors == 0 &&
                  per_tunnel <= 20) ? 0 : 1;
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& failure) {
            std::cerr << "bench failed: " << failure.what() << "\n";
          }
        }
        io.stop();
      });
  io.run();
  servers.stop();
  servers_thread.join();
  Stop(proxy);
  return status;
}
