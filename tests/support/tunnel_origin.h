#pragma once

#include <chrono>
#include <memory>
#include <string>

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
    kFlood,       // sends without pause for a second or until the proxy lets go, then closes
  };
  TunnelOrigin(asio::io_context& io, Mode mode);
  // Stops accepting on the loop's own thread; connections in progress run on.
  ~TunnelOrigin();
  TunnelOrigin(const TunnelOrigin&) = delete;
  TunnelOrigin& operator=(const TunnelOrigin&) = delete;

  uint16_t Port() const;
  // The bytes of the first read on the latest connection.
  std::string FirstRead();
  int Connections() const;
  // True once `count` connections have ended on the proxy's side, within `limit`.
  bool WaitForEnded(int count, std::chrono::milliseconds limit);

  // Shared with the coroutines that serve on the loop, so they never outlive it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::testing
