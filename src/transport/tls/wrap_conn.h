#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "transport/connection.h"
#include "transport/tls/client/client_config.h"
#include "transport/tls/client/client_context.h"
#include "transport/tls/stream_conn.h"

namespace corvane::tls {

// Runs a TLS client handshake over `conn` for `serverName`, which is sent as
// the server name and which the certificate must be valid for, unless an
// option says otherwise. The Context bounds the handshake; a failed
// handshake leaves `conn` to the caller.
Task<Result<std::shared_ptr<streamConn>>> WrapConn(Context ctx, transport::StreamConnPtr conn, std::string serverName,
                                                   std::vector<ClientOption> options);

// The same with the engine settings and the session cache of a dialer, which
// keeps the sessions of `conn` apart from those of other addresses dialled.
Task<Result<std::shared_ptr<streamConn>>> wrapConnWith(ClientContextPtr context, ClientSessionCachePtr sessions,
                                                       std::string dialledAddress, Context ctx,
                                                       transport::StreamConnPtr conn, std::string serverName,
                                                       const std::vector<ClientOption>& options);

}  // namespace corvane::tls
