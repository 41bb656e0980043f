#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace corvane::testing {

inline constexpr const char* kDantedPath = "/usr/sbin/danted";

// danted serving SOCKS5 without authentication on 127.0.0.1 and a free port,
// for the life of the object.
class Danted {
 public:
  Danted();
  ~Danted();
  Danted(const Danted&) = delete;
  Danted& operator=(const Danted&) = delete;

  uint16_t Port() const { return port_; }
  bool Ready() const { return ready_; }
  // What the server logged so far, for a failing test's message; stops it.
  std::string Output();

 private:
  uint16_t port_;
  std::string directory_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace corvane::testing
