#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/result.h"
#include "transport/blocking/blocking_pool.h"

namespace corvane::transport {

struct ResolvedAddress {
  boost::asio::ip::address ip;
  uint16_t port = 0;
};
using ResolvedAddresses = std::vector<ResolvedAddress>;

// A blocking lookup of `host` and `service` for sockets of `socket_type`
// (SOCK_STREAM or SOCK_DGRAM). Runs on a pool thread, never on the loop.
using LookupFunc =
    std::function<Result<ResolvedAddresses>(const std::string& host, const std::string& service, int socket_type)>;

// The system resolver (getaddrinfo), its failures reported with the same
// codes and texts as Asio's resolver. An empty host means the local host.
Result<ResolvedAddresses> SystemLookup(const std::string& host, const std::string& service, int socket_type);

// Runs lookups on background threads, up to `max_threads` at once. The system
// resolver cannot be interrupted, so a lookup whose waiter gives up runs on
// unobserved; one that has not started yet is dropped, and neither holds up
// the lookups behind it. Nothing ever waits for the threads: a process may
// exit with a lookup still in progress.
class LookupPool {
 public:
  LookupPool(LookupFunc lookup, size_t max_threads);

  // The pool over SystemLookup that every dial uses. Never destroyed, since
  // its threads may outlive everything else.
  static LookupPool& System();

  // Completes when the lookup has; a cancelled wait fails with the
  // cancellation and leaves the lookup behind.
  Task<Result<ResolvedAddresses>> Lookup(std::string host, std::string service, int socket_type);

 private:
  // Shared with the calls, which may outlive the pool.
  std::shared_ptr<const LookupFunc> lookup_;
  BlockingPool pool_;
};

}  // namespace corvane::transport
