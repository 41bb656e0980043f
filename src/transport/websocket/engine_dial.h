#pragma once

#include <boost/beast/http/fields.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "transport/connection.h"
#include "transport/websocket/engine_conn.h"

namespace corvane::websocket {

// Supplies the connection for a network name ("tcp") and "host:port".
using netDialFunc =
    std::function<Task<Result<transport::StreamConnPtr>>(Context ctx, std::string network, std::string address)>;

// Opens a WebSocket connection to a "ws" URL over the connection `netDial`
// gives: the opening handshake with `headers` added, asking for no
// subprotocol and no extension. The Context bounds the whole of it; when it
// ends first, the connection is closed and its error returned.
Task<Result<std::shared_ptr<EngineConn>>> Dial(Context ctx, std::string url, boost::beast::http::fields headers,
                                               netDialFunc netDial);

}  // namespace corvane::websocket
