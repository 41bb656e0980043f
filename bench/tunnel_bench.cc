// Measures CONNECT tunnels through a running `corvane-helper start`:
//   - one tunnel's throughput beside a direct loopback connection,
//   - many concurrent tunnels that each carry data, counting failures,
//   - the proxy's resident memory per idle tunnel.
// Usage: tunnel_bench PATH_TO_corvane-helper [MiB=1024] [TUNNELS=1000]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Discards what it reads; after the client's end of stream answers "ok".
asio::awaitable<void> Sink(tcp::socket socket) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
  }
  co_await asio::async_write(socket, asio::buffer(std::string_view("ok")), kTuple);
}

asio::awaitable<void> Echo(tcp::socket socket) {
  std::vector<char> buffer(4096);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    co_await asio::async_write(socket, asio::buffer(buffer, n), kTuple);
  }
}

template <typename Serve>
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// Opens a connection to `port`, through the proxy at `proxy_port` when non-zero.
asio::awaitable<tcp::socket> Open(uint16_t port, uint16_t proxy_port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto loopback = asio::ip::make_address("127.0.0.1");
  co_await socket.async_connect(tcp::endpoint(loopback, proxy_port ? proxy_port : port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  if (proxy_port) {
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    std::string answer(kEstablished.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    if (answer != kEstablished) throw std::runtime_error("tunnel refused: " + answer);
  }
  co_return socket;
}

// Sends `bytes` and waits for the sink's "ok"; returns MiB/s.
asio::awaitable<double> Throughput(uint16_t sink_port, uint16_t proxy_port, size_t bytes) {
  tcp::socket socket = co_await Open(sink_port, proxy_port);
  std::vector<char> block(256 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < bytes; sent += block.size()) {
    co_await asio::async_write(socket, asio::buffer(block), asio::use_awaitable);
  }
  socket.shutdown(tcp::socket::shutdown_send);
  char ok[2];
  co_await asio::async_read(socket, asio::buffer(ok), asio::use_awaitable);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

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

pid_t StartProxy(const std::string& helper, uint16_t port) {
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args{helper, "start", "-access-key", "override:", "-listen", listen};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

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
  auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor sink(io, tcp::endpoint(loopback, 0));
  tcp::acceptor echo(io, tcp::endpoint(loopback, 0));
  sink.listen(4096);
  echo.listen(4096);
  asio::co_spawn(io, AcceptLoop(sink, Sink), asio::detached);
  asio::co_spawn(io, AcceptLoop(echo, Echo), asio::detached);

  tcp::acceptor probe(io, tcp::endpoint(loopback, 0));
  uint16_t proxy_port = probe.local_endpoint().port();
  probe.close();
  pid_t proxy = StartProxy(argv[1], proxy_port);
  if (proxy < 0) return 1;

  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Wait until the proxy accepts.
        for (int i = 0; i < 200; ++i) {
          tcp::socket s(io);
          auto [ec] = co_await s.async_connect(tcp::endpoint(loopback, proxy_port), kTuple);
          if (!ec) break;
          asio::steady_timer t(io, 50ms);
          co_await t.async_wait(kTuple);
        }
        size_t bytes = mib * 1024 * 1024;
        double direct = co_await Throughput(sink.local_endpoint().port(), 0, bytes);
        double tunnel = co_await Throughput(sink.local_endpoint().port(), proxy_port, bytes);
        std::printf("direct loopback:   %8.1f MiB/s\n", direct);
        std::printf("one tunnel:        %8.1f MiB/s (%.0f%% of direct; target >= 50%%)\n", tunnel,
                    100.0 * tunnel / direct);
        Concurrent many = co_await ManyTunnels(echo.local_endpoint().port(), proxy_port, proxy, tunnels);
        std::printf("%d concurrent tunnels: %d errors\n", tunnels, many.errors);
        std::printf("proxy memory per idle tunnel: %.1f KiB (RSS %ld -> %ld KiB)\n",
                    static_cast<double>(many.rss_idle - many.rss_before) / tunnels, many.rss_before, many.rss_idle);
        status = (tunnel >= direct / 2 && many.errors == 0) ? 0 : 1;
        io.stop();
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& failure) {
            std::cerr << "bench failed: " << failure.what() << "\n";
          }
          status = 1;
          io.stop();
        }
      });
  io.run();
  kill(proxy, SIGTERM);
  waitpid(proxy, nullptr, 0);
  return status;
}
