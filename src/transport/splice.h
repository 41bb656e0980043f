#pragma once

#include "core/result.h"
#include "transport/tcp.h"

namespace corvane::transport {

// Moves everything `source` sends into `destination` until end of stream,
// without copying it through user space where the system allows.
Task<CopyResult> SpliceTCP(TCPConn& destination, TCPConn& source);

}  // namespace corvane::transport
