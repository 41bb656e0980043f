#pragma once

// Loopback peers and process helpers shared by the benchmarks.
#include <signal.h>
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

#include "support/process_resources.h"
#include "support/tunnel_clients.h"

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using corvane::testing::EchoTunnels;
using corvane::testing::LoopbackEndpoint;
using corvane::testing::Open;
using corvane::testing::RaiseOpenFilesLimit;
using corvane::testing::ResidentKiB;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
  co_await socket.async_connect(LoopbackEndpoint(proxy_port), asio::use_awaitable);
  std::string authority = "127.0.0.1:" + std::to_string(origin_port);
  std::string request = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  co_return co_await ReadToClose(socket);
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
  tcp::acceptor probe(io, LoopbackEndpoint(0));
  return probe.local_endpoint().port();
}

// Waits until something accepts on `port`.
inline asio::awaitable<bool> Listening(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(executor);
    auto [ec] = co_await s.async_connect(LoopbackEndpoint(port), kTuple);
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

struct Concurrent {
  int errors = 0;
  std::string first_error;
  long rss_before = 0;
  long rss_idle = 0;
};

// Opens `count` tunnels, each echoing 1 KiB, and keeps them all open while
// the proxy's memory is read.
inline asio::awaitable<Concurrent> ManyTunnels(uint16_t echo_port, uint16_t proxy_port, pid_t proxy, int count) {
  Concurrent result;
  result.rss_before = ResidentKiB(proxy);
  EchoTunnels tunnels = co_await corvane::testing::OpenEchoTunnels(echo_port, proxy_port, count, 1024);
  result.errors = tunnels.errors;
  result.first_error = tunnels.first_error;
  asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await settle.async_wait(kTuple);
  result.rss_idle = ResidentKiB(proxy);
  co_return result;
}

}  // namespace bench
