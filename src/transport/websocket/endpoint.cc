/*
 * Turns a URL and a stream endpoint into a function that opens a new WebSocket connection on each
 * call. newEndpoint checks the URL and settles the headers once, then captures them. Each call
 * runs connect, where Dial gets its stream through the function from newNetDial, and wraps the
 * resulting engine in a webSocketConn. The stream and packet variants differ only in the interface
 * they return that object as.
 */
#include "transport/websocket/endpoint.h"

#include <boost/url/parse.hpp>

#include "transport/websocket/user_agent.h"
#include "transport/websocket/web_socket_conn.h"

namespace corvane::websocket {

namespace http = boost::beast::http;

namespace {
template <typename ConnPtr>
using wsToConnFunc = std::function<ConnPtr(std::shared_ptr<webSocketConn>)>;

// The parameters are taken by value so that the coroutine's frame owns them after the lambda that
// started it has returned.
Task<Result<transport::StreamConnPtr>> connectStream(transport::StreamEndpointPtr se, Context ctx,
                                                     std::string network) {
  // A prefix test, so "tcp4" and "tcp6" pass as well; "udp" fails before the endpoint is asked for
  // anything.
  if (!network.starts_with("tcp")) co_return Fail(Errorf("websocket dialer does not support network type {}", network));
  co_return co_await se->ConnectStream(std::move(ctx));
}

template <typename ConnPtr>
Task<Result<ConnPtr>> connect(std::string url, http::fields headers, netDialFunc netDial,
                              wsToConnFunc<ConnPtr> wsToConn, Context ctx) {
  auto dialed = co_await Dial(std::move(ctx), std::move(url), std::move(headers), std::move(netDial));
  if (!dialed) co_return Fail(dialed.error());
  auto executor = co_await asio::this_coro::executor;
  co_return wsToConn(std::make_shared<webSocketConn>(executor, std::move(*dialed)));
}

template <typename ConnPtr>
Result<ConnectFunc<ConnPtr>> newEndpoint(std::string url, transport::StreamEndpointPtr se,
                                         wsToConnFunc<ConnPtr> wsToConn, const std::vector<Option>& opts) {
  // This checks syntax only. A relative reference passes too, and Dial parses the target for
  // itself on each call.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail(Errorf("url is invalid: {}", FromBoost(parsed.error())));
  options settings;
  // Set before the options run, so that WithHeader can replace it.
  settings.headers.set(http::field::user_agent, UserAgent());
  for (const Option& apply : opts) apply(settings);
  // The captures are copied into each call, not moved, so the function can be called repeatedly.
  return [url = std::move(url), headers = std::move(settings.headers), netDial = newNetDial(std::move(se)),
          wsToConn = std::move(wsToConn)](Context ctx) {
    return connect<ConnPtr>(url, headers, netDial, wsToConn, std::move(ctx));
  };
}
}  // namespace

Option WithHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](options& settings) { settings.headers.set(name, value); };
}

netDialFunc newNetDial(transport::StreamEndpointPtr se) {
  // The address has no name because it is not used: the endpoint alone decides where the stream
  // leads.
  return [se = std::move(se)](Context ctx, std::string network, std::string) {
    return connectStream(se, std::move(ctx), std::move(network));
  };
}

Result<ConnectFunc<transport::StreamConnPtr>> NewStreamEndpoint(std::string url, transport::StreamEndpointPtr se,
                                                                const std::vector<Option>& opts) {
  return newEndpoint<transport::StreamConnPtr>(
      std::move(url), std::move(se),
      [](std::shared_ptr<webSocketConn> conn) -> transport::StreamConnPtr { return conn; }, opts);
}

Result<ConnectFunc<transport::ConnectionPtr>> NewPacketEndpoint(std::string url, transport::StreamEndpointPtr se,
                                                                const std::vector<Option>& opts) {
  return newEndpoint<transport::ConnectionPtr>(
      std::move(url), std::move(se),
      [](std::shared_ptr<webSocketConn> conn) -> transport::ConnectionPtr { return conn; }, opts);
}

}  // namespace corvane::websocket
