/*
 * Turns a listener into a stream of connections, with one AcceptBackoff kept across the whole loop
 * so that consecutive failures count as one run.
 */
#include "http/server/accept_loop.h"

#include <iostream>

#include "http/server/accept_backoff.h"
#include "transport/direct/tcp.h"

namespace corvane::http {

Task<Error> AcceptLoop(boost::asio::ip::tcp::acceptor& listener, std::string name,
                       std::function<void(transport::StreamConnPtr)> serve) {
  auto executor = co_await asio::this_coro::executor;
  AcceptBackoff backoff(std::cerr, std::move(name));
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kUseTuple);
    // A closed listener cannot recover, so this is checked before the retry and is not counted as
    // a failure.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return FromBoost(ec);
    if (ec) {
      asio::steady_timer pause(executor, backoff.Failed(ec));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    backoff.End();
    serve(std::make_shared<transport::TCPConn>(std::move(socket)));
  }
}

}  // namespace corvane::http
