#pragma once

// Loopback peers and process helpers shared by the benchmarks.
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Discards `bytes` bytes, then answers "ok". (Not on end of stream: a
// Shadowsocks server closes both ways when the client ends its side.)
inline auto Sink(size_t bytes) {
  return [bytes](tcp::socket socket) -> asio::awaitable<void> {
    std::vector<char> buffer(256 * 1024);
    for (size_t received = 0; received < bytes;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      received += n;
      if (ec) co_return;
    }
    co_await asio::async_write(socket, asio::buffer(std::string_view("ok")), kTuple);
  };
}

// Echoes until the client's end of stream.
inline asio::awaitable<void> Echo(tcp::socket socket) {
  std::vector<char> buffer(4096);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    co_await asio::async_write(socket, asio::buffer(buffer, n), kTuple);
  }
}

// Sends `bytes` bytes, then closes.
inline auto Source(size_t bytes) {
  return [bytes](tcp::socket socket) -> asio::awaitable<void> {
    std::vector<char> block(256 * 1024, 'z');
    for (size_t sent = 0; sent < bytes; sent += block.size()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block), kTuple);
      if (ec) break;
    }
  };
}

// Answers one HTTP request with a body of `bytes` bytes and a Content-Length.
inline auto HttpSource(size_t bytes) {
  return [bytes](tcp::socket socket) -> asio::awaitable<void> {
    std::string request;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), kTuple);
    std::vector<char> block(256 * 1024, 'h');
    for (size_t sent = 0; sent < bytes;) {
      size_t size = std::min(block.size(), bytes - sent);
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(block, size), kTuple);
      if (write_ec) break;
      sent += written;
    }
  };
}

template <typename Serve>
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

inline tcp::endpoint Loopback(uint16_t port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

// Opens a connection to `port`, through the proxy at `proxy_port` when non-zero.
inline asio::awaitable<tcp::socket> Open(uint16_t port, uint16_t proxy_port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(Loopback(proxy_port ? proxy_port : port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  if (proxy_port) {
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    std::string answer(kEstablished.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    if (answer != kEstablished) {
      // The rest of a refusal is short; show its body too.
      std::string rest(512, '\0');
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(rest), kTuple);
      answer += rest.substr(0, n);
      throw std::runtime_error("tunnel refused: " + answer.substr(answer.rfind('\n', answer.size() - 2) + 1));
    }
  }
  co_return socket;
}

inline double MiBPerSecond(size_t bytes, std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// Sends `bytes` (a multiple of 256 KiB) to a Sink of that size and waits for
// its "ok"; returns MiB/s.
inline asio::awaitable<double> Upload(uint16_t sink_port, uint16_t proxy_port, size_t bytes) {
  tcp::socket socket = co_await Open(sink_port, proxy_port);
  std::vector<char> block(256 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < bytes; sent += block.size()) {
    co_await asio::async_write(socket, asio::buffer(block), asio::use_awaitable);
  }
  char ok[2];
  co_await asio::async_read(socket, asio::buffer(ok), asio::use_awaitable);
  co_return MiBPerSecond(bytes, start);
}

// Reads `socket` until it closes; returns MiB/s and the byte count.
inline asio::awaitable<std::pair<double, size_t>> ReadToClose(tcp::socket& socket) {
  std::vector<char> buffer(256 * 1024);
  size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    total += n;
    if (ec) break;
  }
  co_return std::pair{MiBPerSecond(total, start), total};
}

// Reads from a source until it closes; returns MiB/s and the byte count.
inline asio::awaitable<std::pair<double, size_t>> Download(uint16_t source_port, uint16_t proxy_port) {
  tcp::socket socket = co_await Open(source_port, proxy_port);
  co_return co_await ReadToClose(socket);
}

// Fetches http://127.0.0.1:`origin_port`/ through the proxy as a forwarded
// (absolute-URL) request and reads the answer to its end; returns MiB/s and
// the byte count, head included.
inline asio::awaitable<std::pair<double, size_t>> ForwardedDownload(uint16_t origin_port, uint16_t proxy_port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(Loopback(proxy_port), asio::use_awaitable);
  std::string authority = "127.0.0.1:" + std::to_string(origin_port);
  std::string request = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  co_return co_await ReadToClose(socket);
}

// Lets this process, and the processes it starts, open as many files as
// `tunnels` tunnels need, or as many as allowed: each tunnel holds two
// sockets in the proxy and two here (the client and the echoing
// destination). Raising the hard limit takes privilege. Returns how many
// tunnels the limit allows, at most `tunnels`.
inline int RaiseOpenFilesLimit(int tunnels) {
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
  if (files.rlim_cur >= wanted) return tunnels;
  int allowed = static_cast<int>((files.rlim_cur - kSpareDescriptors) / 2);
  std::printf("open-files limit %llu allows %d of %d tunnels\n", static_cast<unsigned long long>(files.rlim_cur),
              allowed, tunnels);
  return allowed;
}

inline pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A port nothing listens on right now.
inline uint16_t FreePort(asio::io_context& io) {
  tcp::acceptor probe(io, Loopback(0));
  return probe.local_endpoint().port();
}

// Waits until something accepts on `port`.
inline asio::awaitable<bool> Listening(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(executor);
    auto [ec] = co_await s.async_connect(Loopback(port), kTuple);
    if (!ec) co_return true;
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(kTuple);
  }
  co_return false;
}

// User plus system CPU seconds a process has used so far.
inline double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Concurrent {
  int errors = 0;
  std::string first_error;
  long rss_before = 0;
  long rss_idle = 0;
};

inline asio::awaitable<void> OneTunnel(uint16_t echo_port, uint16_t proxy_port, std::vector<tcp::socket>& keep,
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
inline asio::awaitable<Concurrent> ManyTunnels(uint16_t echo_port, uint16_t proxy_port, pid_t proxy, int count) {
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
  asio::steady_timer settle(executor, std::chrono::milliseconds(500));
  co_await settle.async_wait(kTuple);
  result.rss_idle = RssKiB(proxy);
  co_return result;
}

}  // namespace bench
