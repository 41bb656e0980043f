#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "core/asio.h"
#include "core/result.h"
#include "transport/address.h"

namespace corvane::transport {

// The endpoints for "host:port" of `Protocol`: an IP literal directly, a
// name through the system resolver on Asio's resolver thread.
template <typename Protocol>
Task<Result<std::vector<typename Protocol::endpoint>>> Resolve(std::string address) {
  using Endpoints = std::vector<typename Protocol::endpoint>;
  auto split = SplitHostPort(address);
  if (!split) co_return Fail(split.error());
  if (auto ip = ParseIP(split->host)) {
    auto port = LookupPort(std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "udp",
                           split->port);
    if (!port) co_return Fail(port.error());
    co_return Endpoints{typename Protocol::endpoint(*ip, *port)};
  }
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(split->host, split->port, kUseTuple);
  if (ec) co_return Fail(FromBoost(ec));
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace corvane::transport
