#pragma once

#include <boost/beast/http/fields.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "transport/dialers.h"
#include "transport/websocket/engine_dial.h"

namespace corvane::websocket {

// The settings of one endpoint: the headers of its opening handshake, by
// default only the User-Agent. There is no TLS setting: a WebSocket over TLS
// is a "ws" URL over a stream endpoint that already runs TLS.
struct options {
  boost::beast::http::fields headers;
};

// Edits the options of an endpoint; applied in order after the defaults.
using Option = std::function<void(options&)>;

// Sets header `name` to `value`, replacing what it had (the User-Agent too).
Option WithHeader(std::string name, std::string value);

template <typename ConnPtr>
using ConnectFunc = std::function<Task<Result<ConnPtr>>(Context)>;

// Connect functions that open a WebSocket connection to `url` over a new
// connection from `se` (the URL's host is only named in the handshake) and
// hand it out as a stream, or as a datagram connection whose datagrams are
// the binary messages. Making one does no network work.
Result<ConnectFunc<transport::StreamConnPtr>> NewStreamEndpoint(std::string url, transport::StreamEndpointPtr se,
                                                                const std::vector<Option>& opts = {});
Result<ConnectFunc<transport::ConnectionPtr>> NewPacketEndpoint(std::string url, transport::StreamEndpointPtr se,
                                                                const std::vector<Option>& opts = {});

// How the endpoints give the engine its connection: a new one from `se` for
// any network whose name begins with "tcp", whatever address is asked for.
netDialFunc newNetDial(transport::StreamEndpointPtr se);

}  // namespace corvane::websocket
