#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "socksproxy/head_reader.h"
#include "transport/dialers.h"

namespace corvane::socksproxy {

// The reply a client gets for the outcome of its dial.
using ConnectReply = std::function<std::vector<uint8_t>(const Result<transport::StreamConnPtr>& dialed)>;

// Dials `target` through the chain, answers with `reply`, and on success
// runs the tunnel between the client and the target. A client that leaves
// while the chain dials cancels the dial; bytes it sends meanwhile reach the
// target first.
Task<void> Connect(const transport::StreamDialer& dialer, transport::StreamConnPtr client, HeadReader& head,
                   std::string target, const ConnectReply& reply);

}  // namespace corvane::socksproxy
