#include "support/tunnel_origin.h"

#include <boost/asio/write.hpp>

namespace corvane::testing {

using asio::ip::tcp;

TunnelOrigin::TunnelOrigin(asio::io_context& io, Mode mode)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      mode_(mode),
      port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(io, Accept(), asio::detached);
}

bool TunnelOrigin::WaitForEnded(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
}

std::string TunnelOrigin::FirstRead() {
  std::lock_guard lock(mutex_);
  return first_read_;
}

Task<void> TunnelOrigin::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (ec) co_return;
    ++connections_;
    asio::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

Task<void> TunnelOrigin::Serve(tcp::socket socket) {
  if (mode_ == Mode::kGreetClose) {
    co_await asio::async_write(socket, asio::buffer(std::string_view("hello")), kUseTuple);
    co_return;
  }
  if (mode_ == Mode::kHttp) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
      if (ec) co_return;
      request.append(chunk, n);
    }
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    co_await asio::async_write(socket, asio::buffer(kAnswer), kUseTuple);
    co_return;
  }
  char buffer[16384];
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
    if (first && n > 0) {
      std::lock_guard lock(mutex_);
      first_read_.assign(buffer, n);
      first = false;
    }
    if (n > 0 && mode_ == Mode::kEcho) co_await asio::async_write(socket, asio::buffer(buffer, n), kUseTuple);
    if (ec) break;
  }
  {
    std::lock_guard lock(mutex_);
    ++ended_;
  }
  changed_.notify_all();
  if (mode_ == Mode::kSilent) {
    // Hold our end open until the loop stops.
    asio::steady_timer forever(socket.get_executor(), std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(kUseTuple);
    co_return;
  }
  co_await asio::async_write(socket, asio::buffer(std::string_view("bye")), kUseTuple);
}

}  // namespace corvane::testing
