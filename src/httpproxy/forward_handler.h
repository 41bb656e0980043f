#pragma once

#include <memory>

#include "http/client/client.h"
#include "http/server/server.h"
#include "transport/dialers.h"

namespace corvane::httpproxy {

// Repeats an absolute-URL request to its destination through the proxy's
// chain and relays the answer.
class forwardHandler {
 public:
  explicit forwardHandler(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}
  Task<void> ServeHTTP(http::ResponseWriter& response, http::Request& request) const;

 private:
  std::shared_ptr<http::Client> client_;
};

// The client's connections are dialed through `dialer`.
forwardHandler NewForwardHandler(transport::StreamDialerPtr dialer);

}  // namespace corvane::httpproxy
