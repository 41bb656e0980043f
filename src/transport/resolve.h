#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/asio.h"
#include "core/context.h"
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
  // Asio cannot abort a lookup in progress, so it runs in a task of its own
  // and this coroutine only waits for its result: a Context that ends first
  // cancels the wait at once and the lookup finishes unobserved.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : done(executor, TimePoint::max()) {}
    asio::steady_timer done;
    std::optional<Result<Endpoints>> result;
  };
  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  auto resolve = [](std::shared_ptr<Lookup> lookup, std::string host, std::string port) -> Task<void> {
    typename Protocol::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, kUseTuple);
    if (ec) {
      lookup->result = Fail(FromBoost(ec));
    } else {
      Endpoints endpoints;
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      lookup->result = std::move(endpoints);
    }
    lookup->done.cancel();
  };
  asio::co_spawn(executor, resolve(lookup, split->host, split->port), asio::detached);
  co_await lookup->done.async_wait(kUseTuple);
  if (!lookup->result) co_return Fail(ErrCanceled());
  co_return std::move(*lookup->result);
}

}  // namespace corvane::transport
