#pragma once

#include <string>
#include <vector>

#include "transport/dialers.h"
#include "transport/tls/client/client_config.h"
#include "transport/tls/client/client_context.h"

namespace corvane::tls {

// Dials through `dialer`, then runs a TLS client over the stream. The
// sessions to resume belong to the dialer, so only its first connection to
// a destination pays for a full handshake; the engine settings are shared
// by every dialer.
class StreamDialer final : public transport::StreamDialer {
 public:
  StreamDialer(transport::StreamDialerPtr dialer, std::vector<ClientOption> options, ClientContextPtr context);

  Task<Result<transport::StreamConnPtr>> DialStream(Context ctx, std::string remoteAddr) const override;

 private:
  transport::StreamDialerPtr dialer_;
  std::vector<ClientOption> options_;
  ClientContextPtr context_;
  ClientSessionCachePtr sessions_;
};

Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr baseDialer,
                                                   std::vector<ClientOption> options);

}  // namespace corvane::tls
