#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.h"

namespace corvane::testing {

// A WebSocket server built on Boost.Beast, on 127.0.0.1 and a free port, on
// a thread of its own: it answers every message with the same bytes as a
// binary message, and remembers what each opening handshake asked for.
// Everything it makes lives and is closed on its thread.
class WebSocketEchoServer {
 public:
  struct Request {
    std::string target;
    std::string user_agent;
  };

  WebSocketEchoServer();
  ~WebSocketEchoServer();
  WebSocketEchoServer(const WebSocketEchoServer&) = delete;
  WebSocketEchoServer& operator=(const WebSocketEchoServer&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<Request> Requests() const;

  // Shared with the coroutines serving on the server's thread.
  struct State;

 private:
  asio::io_context io_;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::testing
