#pragma once

#include "config/provider_container.h"
#include "http/server/server.h"

namespace corvane::httpproxy {

// Serves CONNECT: dials the authority through the proxy's chain (plus any
// layers the "Transport" header adds), takes the client connection over and
// relays bytes both ways.
class connectHandler {
 public:
  explicit connectHandler(transport::StreamDialerPtr dialer);
  Task<void> ServeHTTP(http::ResponseWriter& response, http::Request& request) const;

 private:
  transport::StreamDialerPtr dialer_;
  config::ProviderContainerPtr providers_;
};

}  // namespace corvane::httpproxy
