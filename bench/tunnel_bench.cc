// Measures CONNECT tunnels through a running `corvane-helper start`:
//   - one tunnel's throughput beside a direct loopback connection (the
//     destinations run on a thread of their own, as a separate server would,
//     so both measurements pay the same cross-thread wake-ups),
//   - the proxy's CPU seconds per GiB downloaded through a CONNECT tunnel and
//     as a forwarded (absolute-URL) request, the path of plain http:// pages,
//   - many concurrent tunnels that each carry data, counting failures,
//   - the proxy's resident memory per idle tunnel.
// Usage: tunnel_bench PATH_TO_corvane-helper [MiB=1024] [TUNNELS=10000]
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "bench_support.h"

using namespace bench;
using namespace std::chrono_literals;

namespace {

struct Concurrent {
  int errors = 0;
  std::string first_error;
  long rss_before = 0;
  long rss_idle = 0;
};

asio::awaitable<void> OneTunnel(uint16_t echo_port, uint16_t proxy_port, std::vector<tcp::socket>& keep,
                                Concurrent& result) {
  try {
    tcp::socket socket = co_await Open(echo_port, proxy_port);
    std::string payload(1024, 'y');
    co_await asio::async_write(socket, asio::buffer(payload), asio::use_awaitable);
    std::string back(payload.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
    if (back != payload) throw std::runtime_error("echo differs");
    keep.push_back(std::move(socket));
  } catch (const std::exception& failure) {
    if (result.errors++ == 0) result.first_error = failure.what();
  }
}

// Opens `count` tunnels, each echoing 1 KiB, and keeps them all open while
// the proxy's memory is read. At most kOpening are being set up at a time:
// ten thousand connects at once would overflow the kernel's listen queue,
// whose dropped handshakes fail minutes later for reasons not the proxy's.
asio::awaitable<Concurrent> ManyTunnels(uint16_t echo_port, uint16_t proxy_port, pid_t proxy, int count) {
  constexpr int kOpening = 256;
  Concurrent result;
  result.rss_before = RssKiB(proxy);
  std::vector<tcp::socket> keep;
  keep.reserve(static_cast<size_t>(count));
  int next = 0;
  int openers = std::min(kOpening, count);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer all_done(executor, std::chrono::steady_clock::time_point::max());
  auto opener = [&]() -> asio::awaitable<void> {
    while (next < count) {
      ++next;
      co_await OneTunnel(echo_port, proxy_port, keep, result);
    }
  };
  for (int i = 0; i < openers; ++i) {
    asio::co_spawn(executor, opener(), [&](std::exception_ptr) {
      if (--openers == 0) all_done.cancel();
    });
  }
  co_await all_done.async_wait(kTuple);
  asio::steady_timer settle(executor, 500ms);
  co_await settle.async_wait(kTuple);
  result.rss_idle = RssKiB(proxy);
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tunnel_bench PATH_TO_corvane-helper [MiB] [TUNNELS]\n";
    return 2;
  }
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  int tunnels = argc > 3 ? std::stoi(argv[3]) : 10000;
  // Each tunnel holds two sockets in the proxy, which inherits the limit, and
  // two here (the client and the echoing destination). Raising the hard limit
  // takes privilege; without it the tunnels are as many as it allows.
  constexpr rlim_t kSpareDescriptors = 64;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  rlim_t wanted = static_cast<rlim_t>(tunnels) * 2 + kSpareDescriptors;
  if (files.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < wanted) {
    int allowed = static_cast<int>((files.rlim_cur - kSpareDescriptors) / 2);
    std::printf("open-files limit %llu allows %d of %d tunnels\n", static_cast<unsigned long long>(files.rlim_cur),
                allowed, tunnels);
    tunnels = allowed;
  }

  asio::io_context io;
  asio::io_context servers;
  tcp::acceptor sink(servers, Loopback(0));
  tcp::acceptor echo(servers, Loopback(0));
  tcp::acceptor source(servers, Loopback(0));
  tcp::acceptor http_source(servers, Loopback(0));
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
