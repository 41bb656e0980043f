#pragma once

#include <optional>

#include "http/server/server.h"
#include "httpproxy/connect_handler.h"
#include "httpproxy/forward_handler.h"

namespace corvane::httpproxy {

// Routes CONNECT to the tunnel handler and absolute-URL requests to the
// forwarding handler; anything else is 404 unless a fallback is set.
class ProxyHandler {
 public:
  ProxyHandler(connectHandler connect, forwardHandler forward)
      : connectHandler_(std::move(connect)), forwardHandler_(std::move(forward)) {}
  Task<void> ServeHTTP(http::ResponseWriter& response, http::Request& request) const;

  http::Handler FallbackHandler;

 private:
  connectHandler connectHandler_;
  forwardHandler forwardHandler_;
};

// The datagram side of a chain that has none.
Result<transport::PacketDialerPtr> NoPacketDialer();

// `dialer` is the proxy's chain; `packetDialer` its datagram side, on which
// the parts of a "Transport" header build their own.
std::shared_ptr<ProxyHandler> NewProxyHandler(transport::StreamDialerPtr dialer,
                                              Result<transport::PacketDialerPtr> packetDialer = NoPacketDialer());

}  // namespace corvane::httpproxy
