#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/asio.h"

namespace corvane::testing {

// Raw TCP destinations for tunnel tests, served on the given loop with plain
// Asio sockets (not the code under test).
class TunnelOrigin {
 public:
  enum class Mode {
    kEcho,        // echoes until the client's end of stream, then sends "bye" and closes
    kGreetClose,  // sends "hello" and closes at once
    kHttp,        // answers one HTTP request with 200 "hello" and closes
    kSilent,      // reads and discards, never closes on its own
  };
  TunnelOrigin(asio::io_context& io, Mode mode);
  uint16_t Port() const { return port_; }
  // The bytes of the first read on the latest connection.
  std::string FirstRead();
  int Connections() const { return connections_; }
  // True once `count` connections have ended on the proxy's side, within `limit`.
  bool WaitForEnded(int count, std::chrono::milliseconds limit);

 private:
  Task<void> Accept();
  Task<void> Serve(asio::ip::tcp::socket socket);

  asio::ip::tcp::acceptor acceptor_;
  Mode mode_;
  uint16_t port_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
  std::string first_read_;
};

}  // namespace corvane::testing
