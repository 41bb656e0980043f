#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"

namespace corvane::testing {

inline constexpr const char* kWebsockifyPath = "/usr/bin/websockify";

// websockify on 127.0.0.1 and a free port, for the life of the object: each
// WebSocket connection becomes a TCP connection to 127.0.0.1:`target_port`,
// the binary messages its bytes both ways. It takes any request path. When
// the client's close frame arrives it closes the target at once, without
// forwarding data that came with it.
class Websockify {
 public:
  explicit Websockify(uint16_t target_port);
  ~Websockify();
  Websockify(const Websockify&) = delete;
  Websockify& operator=(const Websockify&) = delete;

  uint16_t Port() const { return port_; }
  bool Ready() const { return ready_; }
  // What it printed so far, for a failing test's message; stops it.
  std::string Output();

 private:
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace corvane::testing
