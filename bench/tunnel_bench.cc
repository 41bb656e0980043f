// Measures CONNECT tunnels through a running `corvane-helper start`:
//   - one tunnel's throughput beside a direct loopback connection (the
//     destinations run on a thread of their own, as a separate server would,
//     so both measurements pay the same cross-thread wake-ups),
//   - many concurrent tunnels that each carry data, counting failures,
//   - the proxy's resident memory per idle tunnel.
// Usage: tunnel_bench PATH_TO_corvane-helper [MiB=1024] [TUNNELS=1000]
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
  long rss_before = 0;
  long rss_idle = 0;
};

asio::awaitable<void> OneTunnel(uint16_t echo_port, uint16_t proxy_port, std::vector<tcp::socket>& keep, int& errors) {
  try {
    tcp::socket socket = co_await Open(echo_port, proxy_port);
    std::string payload(1024, 'y');
    co_await asio::async_write(socket, asio::buffer(payload), asio::use_awaitable);
    std::string back(payload.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
    if (back != payload) ++errors;
    keep.push_back(std::move(socket));
  } catch (const std::exception&) {
    ++errors;
  }
}

// Opens `count` tunnels at once, each echoing 1 KiB, and keeps them open
// while the proxy's memory is read.
asio::awaitable<Concurrent> ManyTunnels(uint16_t echo_port, uint16_t proxy_port, pid_t proxy, int count) {
  Concurrent result;
  result.rss_before = RssKiB(proxy);
  std::vector<tcp::socket> keep;
  keep.reserve(static_cast<size_t>(count));
  int done = 0;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer all_done(executor, std::chrono::steady_clock::time_point::max());
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor, OneTunnel(echo_port, proxy_port, keep, result.errors), [&](std::exception_ptr) {
      if (++done == count) all_done.cancel();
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
  int tunnels = argc > 3 ? std::stoi(argv[3]) : 1000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);  // the proxy inherits it

  asio::io_context io;
  asio::io_context servers;
  tcp::acceptor sink(servers, Loopback(0));
  tcp::acceptor echo(servers, Loopback(0));
  sink.listen(4096);
  echo.listen(4096);
  size_t bytes = mib * 1024 * 1024;
  asio::co_spawn(servers, AcceptLoop(sink, Sink(bytes)), asio::detached);
  asio::co_spawn(servers, AcceptLoop(echo, Echo), asio::detached);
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
        Concurrent many = co_await ManyTunnels(echo.local_endpoint().port(), proxy_port, proxy, tunnels);
        std::printf("%d concurrent tunnels: %d errors\n", tunnels, many.errors);
        std::printf("proxy memory per idle tunnel: %.1f KiB (RSS %ld -> %ld KiB)\n",
                    static_cast<double>(many.rss_idle - many.rss_before) / tunnels, many.rss_before, many.rss_idle);
        status = (tunnel >= direct / 2 && many.errors == 0) ? 0 : 1;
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
