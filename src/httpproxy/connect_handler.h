#pragma once

#include "config/provider_container.h"
#include "http/server/server.h"

namespace corvane::httpproxy {

// Serves CONNECT: dials the authority through the proxy's chain (plus any
// layers the "Transport" header adds), takes the client connection over and
// relays bytes both ways.
class connectHandler {
 public:
  // `dialer` and `packetDialer` are the proxy's chain on both sides: the
  // parts of a "Transport" header build on them, their streams and their
  // datagrams alike. A chain without a datagram side gives the error that
  // says why, which a header part that needs one then reports.
  connectHandler(transport::StreamDialerPtr dialer, Result<transport::PacketDialerPtr> packetDialer);
  Task<void> ServeHTTP(http::ResponseWriter& response, http::Request& request) const;

 private:
  // The chain a "Transport" header asks for over the proxy's own (the
  // proxy's own for an empty one), if the text is within the bounds of one
  // from outside.
  Result<transport::StreamDialerPtr> headerChain(const Context& ctx, std::string_view text) const;

  transport::StreamDialerPtr dialer_;
  config::ProviderContainerPtr providers_;
};

}  // namespace corvane::httpproxy
