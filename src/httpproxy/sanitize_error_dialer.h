#pragma once

#include "transport/dialers.h"

namespace corvane::httpproxy {

// True for a cancellation: the Context's own error, or a socket operation
// aborted by it.
bool isCancelledError(const Error& err);

// Hides the errors of the proxy's own chain, whose text can name the servers
// and addresses of the access key: a client only ever sees "base dial failed"
// or the cancellation error.
class sanitizeErrorDialer final : public transport::StreamDialer {
 public:
  explicit sanitizeErrorDialer(transport::StreamDialerPtr dialer) : StreamDialer(std::move(dialer)) {}
  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string address) const override;

  const transport::StreamDialerPtr StreamDialer;
};

}  // namespace corvane::httpproxy
