#include "helper/start.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "config/provider_container.h"
#include "core/context.h"
#include "core/text.h"
#include "helper/access_key.h"
#include "helper/flag_set.h"
#include "helper/listen.h"
#include "helper/mixed_port.h"
#include "helper/platform.h"
#include "helper/print.h"
#include "helper/run_to_completion.h"
#include "http/server/server.h"
#include "httpproxy/proxy_handler.h"
#include "socksproxy/server.h"

namespace corvane::helper {

namespace {

using asio::ip::tcp;

constexpr auto kSignalShutdownLimit = std::chrono::seconds(5);

// Completes when the parent process is gone; never without a parent ID.
Task<void> WatchParent(int64_t parent_pid) {
  if (parent_pid > 0) {
    co_await WaitForExit(parent_pid);
    co_return;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, TimePoint::max());
  co_await forever.async_wait(kUseTuple);
}

struct Stopped {
  int status = 0;
};

Task<Stopped> Serve(http::Server& server, socksproxy::Server& socks, tcp::acceptor& listener,
                    ShutdownRequests& shutdown, int64_t parent_pid, std::ostream& err) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (ServeMixedPort(listener, server, socks, http::ServerOptions{}.header_timeout) ||
                         shutdown.Wait() || WatchParent(parent_pid));
  boost::system::error_code ignored;
  listener.close(ignored);
  switch (first.index()) {
    case 0:
      Println(err, "error: proxy server failed:", std::get<0>(first));
      co_return Stopped{1};
    case 1: {
      // Requests in progress get a few seconds; open tunnels are not waited for.
      auto [ctx, cancel] = WithTimeout(Context::Background(), kSignalShutdownLimit);
      co_await server.Shutdown(ctx);
      cancel();
      co_return Stopped{0};
    }
    default:
      co_await server.Shutdown(Context::Background());
      co_return Stopped{0};
  }
}

}  // namespace

int startCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet flags("start", err);
  std::string access_key;
  std::string listen;
  int64_t parent_pid = 0;
  flags.StringVar(&access_key, "access-key", "", "Corvane access key (e.g., ss://...) or transport string");
  flags.StringVar(&listen, "listen", "127.0.0.1:1088", "Local proxy listen address");
  flags.Int64Var(&parent_pid, "parent-pid", 0, "Optional parent PID; exit if parent terminates");
  if (Error parse_error = flags.Parse(args)) return FlagExitStatus(parse_error);

  if (TrimSpace(access_key).empty()) {
    Println(err, "error: --access-key is required");
    return 2;
  }
  if (Error rejected = validateAccessKey(access_key)) {
    Println(err, "invalid access key:", rejected);
    return 2;
  }
  // The chain lives as long as the proxy and is never cancelled.
  auto providers = config::NewDefaultProviders();
  auto dialer = providers->NewStreamDialer(Context::Background(), access_key);
  if (!dialer) {
    Println(err, "error: could not create dialer:", dialer.error());
    return 1;
  }
  // Its datagram side, if it has one, carries what the parts of a
  // "Transport" header send as datagrams.
  auto packetDialer = providers->NewPacketDialer(Context::Background(), access_key);

  asio::io_context io;
  auto listener = RunToCompletion(io, Listen(listen));
  if (!listener) {
    Println(err, "error: could not listen on", listen, ":", listener.error());
    return 1;
  }
  auto handler = httpproxy::NewProxyHandler(*dialer, std::move(packetDialer));
  http::Server server([handler](http::ResponseWriter& response, http::Request& request) {
    return handler->ServeHTTP(response, request);
  });
  socksproxy::Server socks(*dialer, socksproxy::NewPacketSide(*providers, Context::Background(), access_key));
  // Subscribed before readiness is announced: a parent that signals as soon
  // as it reads the lines must get the orderly exit, not the default action.
  ShutdownRequests shutdown(io);
  // Serving begins with the first turn of the loop; the listener already
  // queues connections, so the parent may connect as soon as it reads this.
  Println(out, "PROXY_READY");
  Println(out, listen);
  Stopped stopped = RunToCompletion(io, Serve(server, socks, **listener, shutdown, parent_pid, err));
  boost::system::error_code ignored;
  (*listener)->close(ignored);
  return stopped.status;
}

}  // namespace corvane::helper
