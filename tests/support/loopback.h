#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/asio.h"

namespace corvane::testing {

// An io_context run by a thread of its own, so a test's main thread can act
// as a blocking client (or run curl) while servers answer on the loop.
class LoopThread {
 public:
  LoopThread() : work_(io_.get_executor()) {}
  ~LoopThread() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { io_.run(); });
  }
  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A blocking loopback TCP client for byte-exact protocol checks.
class BlockingClient {
 public:
  explicit BlockingClient(uint16_t port);
  ~BlockingClient();
  void Send(std::string_view data);
  void CloseWrite();
  // Closes with a reset instead of an orderly end of stream.
  void Reset();
  // Reads until the peer closes (or `limit` passes) and returns everything.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads exactly `n` bytes unless the peer closes or `limit` passes first.
  std::string ReadExactly(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether a read found the connection ended by the peer.
  bool PeerClosed() const { return peer_closed_; }

 private:
  int fd_ = -1;
  bool peer_closed_ = false;
};

// A listening port on 127.0.0.1 that nothing answers on once closed: a
// refused destination.
uint16_t ClosedPort();

}  // namespace corvane::testing

namespace corvane::testing {

// Runs `fn` on `loop`'s thread and returns its value: a safe look at state
// that only the loop touches.
template <typename Fn>
auto OnLoop(LoopThread& loop, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  asio::post(loop.io(), [&task] { task(); });
  return result.get();
}

}  // namespace corvane::testing

namespace corvane::testing {

// Runs `task` on `loop` and waits up to `limit` for it: true if it finished.
inline bool CompletesOnLoop(LoopThread& loop, Task<void> task, std::chrono::milliseconds limit) {
  auto done = asio::co_spawn(loop.io(), std::move(task), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace corvane::testing
