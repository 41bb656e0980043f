#pragma once

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "transport/direct/tcp.h"

namespace corvane::transport {

// Moves what `source` sends into `destination` until end of stream, or until
// `limit` bytes when given, without copying it through user space where the
// system allows.
Task<CopyResult> SpliceTCP(TCPConn& destination, TCPConn& source, std::optional<uint64_t> limit = std::nullopt);

}  // namespace corvane::transport
