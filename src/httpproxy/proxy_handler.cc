/*
 * Picks the handler for a request by its method and then its URL, and builds both handlers over
 * one shared stream dialer.
 */
#include "httpproxy/proxy_handler.h"

namespace corvane::httpproxy {

Task<void> ProxyHandler::ServeHTTP(http::ResponseWriter& response, http::Request& request) const {
  // CONNECT must be tested first: its target is an authority, and the server leaves `url` unfilled
  // for it.
  if (request.method == "CONNECT") co_return co_await connectHandler_.ServeHTTP(response, request);
  // A target such as "/index.html" names no host and falls through.
  if (!request.url.host().empty()) co_return co_await forwardHandler_.ServeHTTP(response, request);
  if (FallbackHandler) co_return co_await FallbackHandler(response, request);
  co_await http::WriteError(response, "404 page not found", 404);
}

Result<transport::PacketDialerPtr> NoPacketDialer() {
  return Fail(Error::New("the proxy's chain has no datagram side"));
}

std::shared_ptr<ProxyHandler> NewProxyHandler(transport::StreamDialerPtr dialer,
                                              Result<transport::PacketDialerPtr> packetDialer) {
  return std::make_shared<ProxyHandler>(connectHandler(dialer, std::move(packetDialer)), NewForwardHandler(dialer));
}

}  // namespace corvane::httpproxy
