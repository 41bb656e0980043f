#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peers/peer.h"
#include "support/process.h"
#include "support/test_certificates.h"

namespace corvane::testing {

inline constexpr const char* kUnboundPath = "/usr/sbin/unbound";

// unbound on 127.0.0.1 (or at `place`), for the life of the object,
// answering for a local zone of its own and nothing else: DNS over UDP and
// TCP on one free port, and DNS over HTTPS (HTTP/2 only, path /dns-query) on
// another with the server certificate of `certificates`. It answers clients
// from `allowed_clients` (a prefix such as "127.0.0.7/32") and refuses the
// rest. `extra_records` go into its zone as well, each one record in zone
// file form ("name.test. 300 IN A 192.0.2.1").
//
// The zone "test.":
//   www.test.     A 127.0.0.1 and AAAA ::1
//   v4.test.      A 127.0.0.1 only
//   mapped.test.  AAAA ::ffff:127.0.0.1 only
//   zero.test.    A 0.0.0.0 only
//   remote.test.  A 192.0.2.80 and AAAA 2001:db8::80, addresses of no machine
//                 here: a chain that reaches the origin by this name sends
//                 the addresses found to 127.0.0.1 with `override`
//   big.test.     120 A records 10.0.0.1 to 10.0.0.120: over 1,232 bytes, so
//                 a UDP answer is truncated and only TCP carries it whole
//   and NXDOMAIN for every other name in it.
class Unbound {
 public:
  explicit Unbound(const TestCertificates& certificates, const std::string& allowed_clients = "127.0.0.0/8",
                   const PeerPlace& place = {}, const std::vector<std::string>& extra_records = {});
  ~Unbound();
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t HTTPSPort() const { return https_port_; }
  bool Ready() const { return ready_; }
  // What unbound logged so far, for a failing test's message; stops it.
  std::string Output();

  static constexpr int kBigRecords = 120;

 private:
  uint16_t port_;
  uint16_t https_port_;
  std::string directory_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace corvane::testing
