#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "core/asio.h"
#include "core/context.h"
#include "core/result.h"
#include "transport/address/address.h"
#include "transport/lookup/lookup.h"
#include "transport/lookup/this_machine.h"

namespace corvane::transport {

// The endpoints for "host:port" of `Protocol`: an IP literal directly, a
// name through the system resolver on the lookup pool's threads. Cancelling
// the wait leaves the lookup behind.
template <typename Protocol>
Task<Result<std::vector<typename Protocol::endpoint>>> Resolve(std::string address) {
  using Endpoints = std::vector<typename Protocol::endpoint>;
  auto split = SplitHostPort(address);
  if (!split) co_return Fail(split.error());
  if (auto ip = ParseIP(split->host)) {
    auto port = LookupPort(std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "udp", split->port);
    if (!port) co_return Fail(port.error());
    co_return Endpoints{typename Protocol::endpoint(*ip, *port)};
  }
  constexpr int kSocketType = std::is_same_v<Protocol, asio::ip::tcp> ? SOCK_STREAM : SOCK_DGRAM;
  auto found = co_await LookupPool::System().Lookup(split->host, split->port, kSocketType);
  if (!found) co_return Fail(found.error());
  Endpoints endpoints;
  for (const auto& address : *found) endpoints.emplace_back(address.ip, address.port);
  co_return endpoints;
}

// As Resolve, for dialing out: a name must not lead back to this machine
// (see DropThisMachine); an IP literal is dialed as given.
template <typename Protocol>
Task<Result<std::vector<typename Protocol::endpoint>>> ResolveToDial(std::string address) {
  auto split = SplitHostPort(address);
  auto endpoints = co_await Resolve<Protocol>(std::move(address));
  if (!endpoints || ParseIP(split->host)) co_return endpoints;
  auto ipOf = [](const typename Protocol::endpoint& endpoint) { return endpoint.address(); };
  if (Error refused = DropThisMachine(split->host, *endpoints, ipOf)) co_return Fail(refused);
  co_return endpoints;
}

}  // namespace corvane::transport
