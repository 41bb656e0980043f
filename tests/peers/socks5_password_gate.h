#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/asio.h"

namespace corvane::testing {

// A SOCKS5 front that demands the user name and password method (RFC 1929)
// and, once a client has passed, hands the rest of its conversation to a
// SOCKS5 server without authentication on 127.0.0.1:`upstream_port` (danted),
// relaying both ways. Served on `io` with plain Asio sockets.
class SOCKS5PasswordGate {
 public:
  SOCKS5PasswordGate(asio::io_context& io, uint16_t upstream_port, std::string username, std::string password);
  // Stops accepting on the loop's own thread; relays in progress run on.
  ~SOCKS5PasswordGate();
  SOCKS5PasswordGate(const SOCKS5PasswordGate&) = delete;
  SOCKS5PasswordGate& operator=(const SOCKS5PasswordGate&) = delete;

  uint16_t Port() const;
  // Clients turned away for a wrong user name or password.
  int Refused() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::testing
