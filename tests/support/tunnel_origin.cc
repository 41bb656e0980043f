/*
 * Plays the far end of a tunnel: a plain TCP server on loopback whose conduct is set by its Mode.
 * Accept counts each connection and hands it to Serve, which greets, answers, floods or reads
 * until the client is done. Serve reports into State under a mutex, so that a test on another
 * thread can block in WaitForEnded; on the loop's own thread that call would hold up the work it
 * waits for.
 */
#include "support/tunnel_origin.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvane::testing {

using asio::ip::tcp;

struct TunnelOrigin::State {
  State(asio::io_context& io, Mode mode)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        mode(mode),
        port(acceptor.local_endpoint().port()) {}

  // Has to stay above port, which is initialised from the endpoint the system picked.
  tcp::acceptor acceptor;
  const Mode mode;
  const uint16_t port;
  std::atomic<int> connections{0};
  std::mutex mutex;
  std::condition_variable changed;
  // Raised by the flood and by the modes that read to the end; greeting and HTTP connections leave
  // it alone.
  int ended = 0;
  std::string first_read;
};

namespace {

using StatePtr = std::shared_ptr<TunnelOrigin::State>;
using Mode = TunnelOrigin::Mode;

Task<void> Serve(StatePtr state, tcp::socket socket) {
  if (state->mode == Mode::kGreetClose) {
    // A string_view keeps the literal's closing zero byte out of what is sent.
    co_await asio::async_write(socket, asio::buffer(std::string_view("hello")), kUseTuple);
    co_return;
  }
  if (state->mode == Mode::kHttp) {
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
  if (state->mode == Mode::kFlood) {
    std::vector<char> data(64 * 1024, 'f');
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The clock is read only between writes, so a stalled reader can hold one write past the
    // second.
    while (std::chrono::steady_clock::now() < until) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kUseTuple);
      if (ec) break;
    }
    std::lock_guard lock(state->mutex);
    ++state->ended;
    state->changed.notify_all();
    co_return;
  }
  char buffer[16384];
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
    if (first && n > 0) {
      std::lock_guard lock(state->mutex);
      state->first_read.assign(buffer, n);
      first = false;
    }
    // Awaited before the next read, which would overwrite buffer.
    if (n > 0 && state->mode == Mode::kEcho) co_await asio::async_write(socket, asio::buffer(buffer, n), kUseTuple);
    if (ec) break;
  }
  {
    // This scope lets go of the mutex before the awaits below; held across one, it could block the
    // test's thread.
    std::lock_guard lock(state->mutex);
    ++state->ended;
  }
  state->changed.notify_all();
  if (state->mode == Mode::kSilent) {
    // Hold our end open until the loop stops.
    asio::steady_timer forever(socket.get_executor(), std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(kUseTuple);
    co_return;
  }
  co_await asio::async_write(socket, asio::buffer(std::string_view("bye")), kUseTuple);
}

Task<void> Accept(StatePtr state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    ++state->connections;
    asio::co_spawn(state->acceptor.get_executor(), Serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

TunnelOrigin::TunnelOrigin(asio::io_context& io, Mode mode) : state_(std::make_shared<State>(io, mode)) {
  asio::co_spawn(io, Accept(state_), asio::detached);
}

TunnelOrigin::~TunnelOrigin() {
  // Only accepting stops here: connections already being served go on, each holding State.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

uint16_t TunnelOrigin::Port() const { return state_->port; }

int TunnelOrigin::Connections() const { return state_->connections; }

bool TunnelOrigin::WaitForEnded(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before waiting, so a count already reached returns true at once.
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended >= count; });
}

std::string TunnelOrigin::FirstRead() {
  std::lock_guard lock(state_->mutex);
  return state_->first_read;
}

}  // namespace corvane::testing
