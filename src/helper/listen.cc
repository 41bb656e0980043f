#include "helper/listen.h"

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>

#include "helper/platform.h"
#include "transport/address/address.h"
#include "transport/lookup/resolve.h"

namespace corvane::helper {

namespace {

using asio::ip::tcp;

Error BindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack) {
  boost::system::error_code ec;
  acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return FromBoost(ec);
  if (Error err = SetListenerAddressReuse(acceptor)) return err;
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return FromBoost(ec);
}

// What a dual-stack socket fails with where the system has no IPv6.
bool NoIPv6(const Error& err) {
  auto is = [&err](int code) { return HasCode(err, std::error_code(code, std::system_category())); };
#if defined(_WIN32)
  return is(WSAEAFNOSUPPORT) || is(WSAEADDRNOTAVAIL);
#else
  return is(EAFNOSUPPORT) || is(EADDRNOTAVAIL);
#endif
}

// Every local address: one dual-stack socket, or IPv4 alone where the system
// has no IPv6. Any other failure of the dual-stack socket (the port is taken)
// is the answer: falling back would listen beside another process.
Result<std::shared_ptr<tcp::acceptor>> ListenEverywhere(std::shared_ptr<tcp::acceptor> acceptor,
                                                        const std::string& port_text) {
  auto port = transport::LookupPort("tcp", port_text);
  if (!port) return Fail(port.error());
  Error err = BindAndListen(*acceptor, tcp::endpoint(tcp::v6(), *port), true);
  if (NoIPv6(err)) {
    err = BindAndListen(*acceptor, tcp::endpoint(tcp::v4(), *port), false);
  }
  if (err) return Fail(err);
  return acceptor;
}

}  // namespace

Task<Result<std::shared_ptr<tcp::acceptor>>> Listen(std::string address) {
  auto split = transport::SplitHostPort(address);
  if (!split) co_return Fail(split.error());
  auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  if (split->host.empty()) co_return ListenEverywhere(acceptor, split->port);
  auto endpoints = co_await transport::Resolve<tcp>(std::move(address));
  if (!endpoints) co_return Fail(endpoints.error());
  Error err;
  for (const auto& endpoint : *endpoints) {
    err = BindAndListen(*acceptor, endpoint, false);
    if (!err) co_return acceptor;
  }
  co_return Fail(err);
}

}  // namespace corvane::helper
