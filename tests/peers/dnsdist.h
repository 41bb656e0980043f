#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace corvane::testing {

inline constexpr const char* kDnsdistPath = "/usr/bin/dnsdist";

// dnsdist on 127.0.0.1 for the life of the object, passing every query on
// to the DNS server at 127.0.0.1:`upstream_port`, which must answer for
// `check_name`: plain DNS on one free port, and DNS over HTTP without TLS
// (HTTP/1.1, path /dns-query) on another, for a TLS front that speaks
// HTTP/1.1 only.
class Dnsdist {
 public:
  Dnsdist(uint16_t upstream_port, const std::string& check_name);
  ~Dnsdist();
  Dnsdist(const Dnsdist&) = delete;
  Dnsdist& operator=(const Dnsdist&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t HTTPPort() const { return http_port_; }
  bool Ready() const { return ready_; }
  // What dnsdist printed so far, for a failing test's message; stops it.
  std::string Output();

 private:
  uint16_t port_;
  uint16_t http_port_;
  std::string directory_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace corvane::testing
