#pragma once

// Clients of the proxy's CONNECT tunnels made with plain Asio (not the code
// under test), one or many at once. Header-only: the benchmarks open their
// tunnels with the same code as the tests.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"

namespace corvane::testing {

inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

inline asio::ip::tcp::endpoint LoopbackEndpoint(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Opens a connection to `port`, through a CONNECT tunnel of the proxy at
// `proxy_port` when that is not 0. Throws when the proxy refuses.
inline Task<asio::ip::tcp::socket> Open(uint16_t port, uint16_t proxy_port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(LoopbackEndpoint(proxy_port ? proxy_port : port), asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  if (proxy_port) {
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    std::string answer(kEstablished.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    if (answer != kEstablished) {
      // The rest of a refusal is short; show its body too.
      std::string rest(512, '\0');
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(rest), kUseTuple);
      answer += rest.substr(0, n);
      throw std::runtime_error("tunnel refused: " + answer.substr(answer.rfind('\n', answer.size() - 2) + 1));
    }
  }
  co_return socket;
}

// `size` bytes that tell data number `index` from every other: its number,
// then printable bytes that depend on it.
inline std::string TunnelPayload(size_t index, size_t size) {
  std::string payload = std::to_string(index) + ":";
  for (size_t i = payload.size(); i < size; ++i) payload.push_back(static_cast<char>('!' + (index + i) % 90));
  payload.resize(size);
  return payload;
}

// Runs `tasks` at the same time and completes when all have; rethrows the
// first exception any of them threw.
inline Task<void> AllOf(std::vector<Task<void>> tasks) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  size_t running = tasks.size();
  std::exception_ptr first_failure;
  for (Task<void>& task : tasks) {
    asio::co_spawn(executor, std::move(task), [&](std::exception_ptr failure) {
      if (failure && !first_failure) first_failure = failure;
      if (--running == 0) all_done.cancel();
    });
  }
  if (running > 0) co_await all_done.async_wait(kUseTuple);
  if (first_failure) std::rethrow_exception(first_failure);
}

// Runs `tasks` at the same time and hands back their values in order.
template <typename T>
Task<std::vector<T>> Gather(std::vector<Task<T>> tasks) {
  std::vector<T> values(tasks.size());
  auto into = [](Task<T> task, T& value) -> Task<void> { value = co_await std::move(task); };
  std::vector<Task<void>> filling;
  for (size_t i = 0; i < tasks.size(); ++i) filling.push_back(into(std::move(tasks[i]), values[i]));
  co_await AllOf(std::move(filling));
  co_return values;
}

// Sends `payload` on `socket` and expects it back byte for byte. Sent and read
// back at once: a payload larger than the buffers on the way would otherwise
// stall both ends.
inline Task<void> EchoOnce(asio::ip::tcp::socket& socket, const std::string& payload) {
  using namespace asio::experimental::awaitable_operators;
  std::string back(payload.size(), '\0');
  auto send = asio::async_write(socket, asio::buffer(payload), asio::use_awaitable);
  auto receive = asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
  // Named, not a temporary inside co_await: g++ 12 destroys those twice.
  auto both = std::move(send) && std::move(receive);
  co_await std::move(both);
  if (back != payload) throw std::runtime_error("echo differs");
}

struct EchoTunnels {
  std::vector<asio::ip::tcp::socket> open;
  int errors = 0;
  std::string first_error;
};

// Opens `count` tunnels through the proxy at `proxy_port` to an echoing
// destination at `echo_port`, each echoing `payload` bytes of its own, and
// hands them back still open. At most kOpening are being set up at a time:
// ten thousand connects at once would overflow the kernel's listen queue,
// whose dropped handshakes fail minutes later for reasons not the proxy's.
inline Task<EchoTunnels> OpenEchoTunnels(uint16_t echo_port, uint16_t proxy_port, int count, size_t payload) {
  constexpr int kOpening = 256;
  EchoTunnels tunnels;
  tunnels.open.reserve(static_cast<size_t>(count));
  int next = 0;
  auto opener = [&]() -> Task<void> {
    while (next < count) {
      size_t index = static_cast<size_t>(next++);
      try {
        asio::ip::tcp::socket socket = co_await Open(echo_port, proxy_port);
        std::string data = TunnelPayload(index, payload);
        co_await EchoOnce(socket, data);
        tunnels.open.push_back(std::move(socket));
      } catch (const std::exception& failure) {
        if (tunnels.errors++ == 0) tunnels.first_error = failure.what();
      }
    }
  };
  std::vector<Task<void>> openers;
  for (int i = 0; i < std::min(kOpening, count); ++i) openers.push_back(opener());
  co_await AllOf(std::move(openers));
  co_return tunnels;
}

}  // namespace corvane::testing
